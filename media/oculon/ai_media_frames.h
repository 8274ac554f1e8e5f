// The AI engine's frames through the media graph: the scaler channel that
// feeds the streaming encoder lends them, the encoder takes them back, and
// the bind between the two follows the AI switch.
#pragma once

// Registers the graph's frame port with the AI engine (ai/ai_frame_port.h);
// the media start-up calls it.
void ai_media_frames_register(void);
