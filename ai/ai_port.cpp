#include "ai/ai_port.h"

#include "ai/ai.h"
#include "log/log.h"
#include "media/oculon/ai_media_misc.h"
#include "media/oculon/link_sdk/link_entity_common.h"
#include "media/oculon/placeholder_calls.h"

namespace {

constexpr uint8_t kCmdPseudoColor = 0xA5;
constexpr uint8_t kVdispNormal = 0;
constexpr uint8_t kVdispPicture = 2;

bool detection_on(const ai_info_t* ai) { return (ai->ai_switch.load() & AI_SWITCH_DETECT) != 0; }

// Pseudo colour off at the camera (need-ack).
void camera_pseudo_color_off(void) {
    const uint8_t off = 0;
    sdk_client_common_send(0, kCmdPseudoColor, &off, 1, 1);
}

}  // namespace

int apt_ai_is_open(void) {
    return (get_ai_info()->ai_switch.load() & (AI_SWITCH_DETECT | AI_SWITCH_TRACK)) != 0 ? 1 : 0;
}

// Placeholder until the AI command port lands: records the call only.
uint16_t apt_set_ai_switch(uint8_t on) {
    placeholder_call("apt_set_ai_switch(%u)", on);
    return 0;
}

void apt_record_vdisp_val(uint8_t mode) {
    ai_info_t* ai = get_ai_info();
    if (mode != ai->vdisp_val.load() && apt_ai_is_open()) apt_set_ai_switch(0);
    ai->vdisp_val = mode;
    if (mode == kVdispPicture) {
        if (detection_on(ai) && ai->ai_model_id.load() == YOLO_IR) camera_pseudo_color_off();
        ai->plate_rec = 0;
        if (ai->ai_model_id.load() != YOLO_USER) ai->ai_model_id = YOLO_IR;
    } else if (mode == kVdispNormal && ai->ai_model_id.load() == YOLO_IR) {
        ai->ai_model_id = YOLO_NORMAL;
    }
    AI_LOGI("store vdisp_val:%d, change model id:%d", mode, ai->ai_model_id.load());
}

uint8_t apt_record_pseudo_color(uint8_t value) {
    ai_info_t* ai = get_ai_info();
    if (detection_on(ai) && value != 0 && ai->vdisp_val.load() == kVdispPicture && ai->ai_model_id.load() == YOLO_IR) {
        const uint8_t stored = ai->pseudo_color.load();
        AI_LOGW("store pseudo color fail: store[%d], orig[%d]", value, stored);
        return stored;
    }
    ai->pseudo_color = value;
    AI_LOGI("store pseudo_color:%d", value);
    return value;
}

void apt_record_stream_resolution(uint32_t width, uint32_t height) {
    ai_info_t* ai = get_ai_info();
    if (width == ai->stream_width.load() && height == ai->stream_height.load()) return;
    rtsp_venc_encode_param_t request{};
    request.update = 1;
    request.codec = 0;  // keep the codec
    request.width = static_cast<uint16_t>(width);
    request.height = static_cast<uint16_t>(height);
    ai_set_rtsp_venc_encode_param(request);
    ai->stream_width = width;
    ai->stream_height = height;
    AI_LOGI("store resolution:W[%d]H[%d]", width, height);
}
