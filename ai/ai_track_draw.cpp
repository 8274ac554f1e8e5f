// The target's overlay and the plate crops (see ai_track_draw.h).
#include "ai/ai_track_draw.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "ai/ai.h"
#include "ai/img_opencv_process.h"
#include "ai/img_process_colour.h"
#include "ai/img_process_memory.h"
#include "ai/img_queue.h"
#include "log/log.h"
#include "ss_mpi_sys.h"

namespace {

// Plate text colours (B, G, R) by the plate colour index: black, blue,
// green, white, yellow.
const cv::Scalar kPlateTextColours[] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {255, 255, 255}, {0, 255, 255}};
const cv::Scalar kTargetColour(196, 129, 35);

void* virt_of(const ot_svp_img& img) { return reinterpret_cast<void*>(static_cast<uintptr_t>(img.virt_addr[0])); }

// A pixel coordinate or size for the crop: negative (an overhang of the
// left or top edge) and not-a-number become 0 rather than wrap.
uint32_t crop_u32(float v) { return v > 0 ? static_cast<uint32_t>(std::min(v, 4294967040.0f)) : 0u; }

}  // namespace

void track_plate_crop(const ot_svp_img* image, const cv::Rect_<float>& box) {
    ai_info_t* ai = get_ai_info();
    if (image == nullptr) return;
    // A full queue drops the crop without a log; the add under the lock
    // decides in the end. The queue is created after this thread started,
    // so even the early look at it takes the lock.
    {
        std::lock_guard<std::mutex> lock(ai->plate_queue_lock);
        if (ai->plate_img_queue == nullptr || iq_is_queue_full(ai->plate_img_queue)) return;
    }
    ip_roi_t roi{crop_u32(box.x), crop_u32(box.y), crop_u32(box.width), crop_u32(box.height)};
    ip_roi_limit(&roi, image->width, image->height);
    if (roi.width == 0 || roi.height == 0) return;  // nothing of the target inside the picture
    ot_svp_img crop{};
    if (ip_create_image(&crop, OT_SVP_IMG_TYPE_U8C3_PACKAGE, roi.width, roi.height) != 0) return;
    const ot_point pos{static_cast<td_s32>(roi.x), static_cast<td_s32>(roi.y)};
    const ot_size size{roi.width, roi.height};
    const int32_t ret = ip_bgr_package_get_roi(image, &crop, pos, size);
    if (ret != 0) {
        AI_LOGE("ip_bgr_package_get_roi is error:%d", ret);
        ss_mpi_sys_mmz_free(crop.phys_addr[0], virt_of(crop));
        return;
    }
    int32_t added;
    {
        std::lock_guard<std::mutex> lock(ai->plate_queue_lock);
        added = iq_add_queue_node(ai->plate_img_queue, &crop);
    }
    if (added != IQ_SUCCESS) ss_mpi_sys_mmz_free(crop.phys_addr[0], virt_of(crop));
}

void track_draw_target(const ot_svp_img* image, const cv::Rect_<float>& box, bool plate_text) {
    if (image == nullptr || image->virt_addr[0] == 0) return;
    cv::Mat view = ip_bgr_view(*image);
    if (plate_text) {
        ai_info_t* ai = get_ai_info();
        std::lock_guard<std::mutex> lock(ai->plate_text_lock);
        const int index = ai->plate_result.info[23];
        cv::Scalar colour(0, 0, 0);
        if (index >= 0 && index < static_cast<int>(std::size(kPlateTextColours))) {
            colour = kPlateTextColours[index];
        } else {
            AI_LOGW("No such type: %d", index);
        }
        if (ai->plate_result.valid != 0) {
            const std::string text(ai->plate_result.text, strnlen(ai->plate_result.text, 100));
            iop_putText_use_freetype(view, text, cv::Point(static_cast<int>(box.x), static_cast<int>(box.y - 14)), 30,
                                     colour, -1, 16, true);
        }
    }
    iop_rounded_rectangle(view, cv::Point(static_cast<int>(box.x), static_cast<int>(box.y)),
                          cv::Point(static_cast<int>(box.x + box.width), static_cast<int>(box.y + box.height)),
                          kTargetColour, 2, 8);
}
