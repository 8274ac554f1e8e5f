#include "ai/ai_model_manage.h"

#include "media/oculon/placeholder_calls.h"

// Placeholders until model management lands: record the call only.
void model_manage_init(void) { placeholder_call("model_manage_init()"); }
void model_manage_deinit(void) { placeholder_call("model_manage_deinit()"); }
