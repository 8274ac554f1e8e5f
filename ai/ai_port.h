// The AI engine's command port: what the link handlers and the media graph
// call. Log lines use the tag "AI". The port's reports (what the engine
// sends on the links) are in ai/ai_port_reports.h, its frames (the media
// graph's scaler channel and encoder bind) in ai/ai_frame_port.h.
#pragma once

#include <cstdint>

#include "ai/ai_frame_port.h"
#include "ai/ai_port_reports.h"

// 1 when detection or tracking is on, else 0.
int apt_ai_is_open(void);
// AI on (non-zero) or off. Low byte of the result: the switch state (1 on,
// 0 off); high byte: the status (0, or 6 refused).
uint16_t apt_set_ai_switch(uint8_t on);
// Display mode reported by the camera (cmds 0x92, 0x93): 0 normal, 2 picture
// mode. A change turns the AI off; picture mode selects the infrared model
// (unless the user model is requested) and turns plate recognition off;
// normal mode moves the infrared model back to the general one.
void apt_record_vdisp_val(uint8_t mode);
// Pseudo colour; refused while detection runs the infrared model in picture
// mode. Returns the value in force.
uint8_t apt_record_pseudo_color(uint8_t value);
// The camera's stream size (from its encoding report). A size that differs
// from the recorded one restarts the streaming encoder at the size that
// follows the width, then is recorded.
void apt_record_stream_resolution(uint32_t width, uint32_t height);

// ---- Queries and commands of the links ----

// The tracking state byte: 0 idle, 1 detection lock, 2 KCF.
uint8_t apt_ai_is_track(void);
// 1 when detection or tracking is on and the display is in picture mode.
int apt_ir_ai_is_open(void);
// The locale's two-letter region code into out[0..1], no terminator.
void apt_get_cur_local(char* out);

// Target selection. request: 9 bytes {u8 track flag, u16 p0.x, u16 p0.y,
// u16 p2.x, u16 p2.y}, little-endian; p2 = 0 selects the point p0. Result:
// 7 AI not initialised, 2 AI off, 6 already selected, 1 cancelled, 0 box
// refused, 255 answered later by apt_ack_of_select_ai_target.
uint8_t apt_select_ai_target(const uint8_t* request, uint32_t timeout_ms);
// As apt_select_ai_target, for a selection that came on a small link
// (small_link 0 serial, 1 UDP, 2 TCP 37260; -1 none): a result of 255 marks
// that link owed the late answer before the engine can give it, so the late
// answer reaches the link however soon it comes.
uint8_t apt_select_ai_target_for_link(const uint8_t* request, uint32_t timeout_ms, int small_link);
// Ends any selection (the AI switch turning off uses it): clears the target
// report, stops a KCF track (waiting up to timeout_ms for it) and records an
// all-zero selection. Never starts a new selection. Returns 1, or 7 before
// the AI is initialised.
uint8_t apt_cancel_ai_target(uint32_t timeout_ms);

// value in thousandths: 100 to 950 set the threshold; others only read it.
// Returns the threshold in force.
float apt_set_get_ai_threshold(uint16_t value);
// Model 0 to 3 (255 queries); returns the requested model id in force.
uint8_t apt_get_set_ai_model_id(uint8_t id);

// The commands below hand back an answer buffer made with malloc (*out,
// *out_size), which the caller sends and frees with free().

// Plate mode 0 off, 1 on when the region codes match, 2 on, 255 query.
// Answer: {plate mode, status (1 region codes differ), region code (2)}.
// 0, or -1 without memory.
int apt_get_set_plate_rec_mode(uint8_t mode, uint8_t** out, uint32_t* out_size);
// Per-class statistics (modes 0, 1), class mask (2: count mask bytes; at
// most the model's 100 classes are taken) and mask with names (3); 255
// queries. 0 with an answer, -1 bad request, -2 AI not initialised.
int apt_get_set_object_count_or_mask(uint8_t mode, uint8_t count, const uint8_t* mask, uint8_t** out,
                                     uint32_t* out_size);
// User model: 1 load, 0 unload, other values query. Answer {loaded, code,
// class names text and its 0} or {loaded, code, 0}. 0, or -2 without
// output pointers.
int apt_load_model(uint8_t request, uint8_t** out, uint32_t* out_size);
// Model management message (operation, task id, payload): operation 0
// negotiate, 1 transmission, 2 stop (ai/ai_model_manage.h); others -1.
int apt_model_manage_callback(uint8_t operation, uint16_t task_id, const uint8_t* data, uint32_t n, uint8_t** out,
                              uint32_t* out_size);

// The threshold back to its default, 0.6 (a cancel, a tracking-state report).
void apt_threshold_to_default(void);
// The late answer of a selection went out (apt_ack_of_select_ai_target): no
// answer is owed any more.
void apt_selection_answered(void);
