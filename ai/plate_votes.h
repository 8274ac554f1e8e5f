// Votes over plate readings: a plate string and a colour win by the most
// readings, and the plate-number patterns a BUILT_IN reading must fit.
#pragma once

#include <cstdint>

#include "ai/ai.h"

// The votes. Every call happens under the AI state's plate text lock.
//
// A reading (text's plate string, info's count and indexes) votes for its
// plate string and for its colour. With BUILT_IN models a reading of other
// than 7 or 8 characters, or one that fits neither plate-number pattern,
// casts no vote. 0 when the vote was cast, -1 when it was dropped.
int pp_plate_map_add(const char* text, const int32_t* info, int32_t colour, model_manage_load_type_e load_type);
// The plate string with the most hits (a later string in ascending order
// wins a tie) into text's plate string, its count and indexes into info;
// -1 when nothing was voted.
int pp_plate_map_get(char* text, int32_t* info);
// The colour with the most votes (a later colour wins a tie); -1 when none.
int pp_plate_color_map_get(int32_t* out);
// One colour vote more; the colour's new count.
int pp_plate_color_map_add(int32_t colour);
void pp_plate_map_clear(void);
void pp_plate_color_map_clear(void);

// Whether a UTF-8 plate string matches the 8-character new-energy pattern in
// full (false for text that is not valid UTF-8).
bool pp_is_new_plate(const char* text);
