// The image engine's KCF tracker on OpenCV's kernelised correlation filter
// (cv::TrackerKCF, contrib tracking module).
//
// An object list lives on caller memory and is known by that memory's
// physical address. Its objects move between three sets: free, trained (a
// region given by get_train_obj, waiting for its first frame) and tracked.
// kcf_proc runs on plane 0 of the source (8-bit luma): trained objects are
// initialised on it, tracked ones updated; an object the filter loses goes
// back to the free set, so get_obj_bbox then answers a count of 0. The
// Gaussian peak and the cosine windows are checked but not filled: OpenCV's
// filter makes its own. A task is finished when kcf_proc returns; the busy
// status of ss_mpi_ive_query comes only from fault injection.
//
// OpenCV's exceptions never leave these calls: a cv::Exception becomes
// OT_ERR_IVE_ILLEGAL_PARAM and a failed allocation OT_ERR_IVE_NO_MEM (the
// caller is the post-processing thread, where an uncaught exception would
// end the process).
#include <opencv2/core.hpp>
#include <opencv2/tracking.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "checks.h"
#include "mpi_core.h"
#include "ss_mpi_ive.h"

namespace core = ss_mpi_core;

namespace {

constexpr td_u32 kMaxObjects = 64;
// Object-list memory: a header and one slot per object.
constexpr td_u32 kListHeaderBytes = 256;
constexpr td_u32 kObjectBytes = 16 * 1024;
// Tables the caller provides for the filter.
constexpr td_u32 kGaussPeakBytes = 455680;
constexpr td_u32 kCosWinBytes = 832;
// Padded region (size x padding / 32) the filter accepts, in pixels.
constexpr td_u64 kMinPadded = 40;
constexpr td_u64 kMaxPadded = 1024;
// The KCF lists reset and count with the media system under a hook key of
// their own (the IVE key belongs to the task engine in ive.cpp).
constexpr auto kHookKey = static_cast<ot_mod_id>(OT_ID_BUTT + 1);

enum class slot_state { free, trained, tracked };

struct kcf_object {
    slot_state state = slot_state::free;
    td_u32 roi_id = 0;
    cv::Rect box;            // trained region, or the last tracked box
    bool retrain = false;    // obj_update moved it: initialise again on the next frame
    cv::Ptr<cv::TrackerKCF> tracker;
};

struct kcf_list {
    std::vector<kcf_object> objects;
};

struct kcf_state {
    std::mutex mu;
    std::map<td_u64, kcf_list> lists;  // by the list memory's physical address
    ot_ive_handle next_handle = 0;
};

kcf_state& st();

void reset_all() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    s.lists.clear();
    s.next_handle = 0;
}

std::size_t list_count() {
    auto& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.lists.size();
}

kcf_state& st() {
    static kcf_state s;
    static const bool hooked = [] {
        core::register_module(kHookKey, {reset_all, list_count, true});
        return true;
    }();
    (void)hooked;
    return s;
}

td_u32 mem_size_for(td_u32 objects) { return kListHeaderBytes + objects * kObjectBytes; }

td_s32 mem(const ot_svp_mem_info* m, td_u32 min_size) {
    if (m == nullptr) return OT_ERR_IVE_NULL_PTR;
    if (m->size < min_size) return OT_ERR_IVE_ILLEGAL_PARAM;
    return core::svp_mem_in_memory(*m) ? TD_SUCCESS : OT_ERR_IVE_BAD_ADDR;
}

td_s32 first_failure(std::initializer_list<td_s32> checks) {
    for (td_s32 c : checks) {
        if (c != TD_SUCCESS) return c;
    }
    return TD_SUCCESS;
}

bool padded_ok(td_u32 size, td_u32 padding) {
    td_u64 padded = static_cast<td_u64>(size) * padding / 32;
    return padded >= kMinPadded && padded <= kMaxPadded;
}

// A region in 24.8 fixed point as a pixel rectangle (x and y truncated
// toward zero).
cv::Rect to_rect(const ot_ive_rect_s24q8& r) {
    return {r.x / 256, r.y / 256, static_cast<int>(r.width), static_cast<int>(r.height)};
}

// The list's record as the caller sees it, counted from the slots.
void publish(const kcf_list& l, ot_ive_kcf_obj_list* rec) {
    rec->free_obj_num = rec->train_obj_num = rec->track_obj_num = 0;
    for (const auto& o : l.objects) {
        switch (o.state) {
            case slot_state::free: ++rec->free_obj_num; break;
            case slot_state::trained: ++rec->train_obj_num; break;
            case slot_state::tracked: ++rec->track_obj_num; break;
        }
    }
}

void free_slot(kcf_object& o) { o = kcf_object{}; }

cv::Ptr<cv::TrackerKCF> new_tracker() {
    // Grey features only: the other descriptors need three channels, and
    // compression to one component is all a one-channel feature allows.
    cv::TrackerKCF::Params p;
    p.desc_pca = cv::TrackerKCF::GRAY;
    p.desc_npca = cv::TrackerKCF::GRAY;
    p.compressed_size = 1;
    return cv::TrackerKCF::create(p);
}

// Runs an engine body, turning OpenCV's exceptions into statuses.
template <class Body>
td_s32 guarded(Body&& body) {
    try {
        return body();
    } catch (const cv::Exception&) {
        return OT_ERR_IVE_ILLEGAL_PARAM;
    } catch (const std::bad_alloc&) {
        return OT_ERR_IVE_NO_MEM;
    }
}

// The list of a caller's record, or null.
kcf_list* find(kcf_state& s, const ot_ive_kcf_obj_list* rec) {
    auto it = s.lists.find(rec->mem_phys_addr);
    return it == s.lists.end() ? nullptr : &it->second;
}

}  // namespace

extern "C" {

td_s32 ss_mpi_ive_kcf_get_mem_size(td_u32 max_obj_num, td_u32* size) {
    return core::call("ss_mpi_ive_kcf_get_mem_size", {max_obj_num}, [&]() -> td_s32 {
        if (size == nullptr) return OT_ERR_IVE_NULL_PTR;
        if (max_obj_num == 0 || max_obj_num > kMaxObjects) return OT_ERR_IVE_ILLEGAL_PARAM;
        *size = mem_size_for(max_obj_num);
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_ive_kcf_create_obj_list(const ot_svp_mem_info* mem_info, td_u32 max_obj_num,
                                      ot_ive_kcf_obj_list* obj_list) {
    return core::call("ss_mpi_ive_kcf_create_obj_list", {max_obj_num}, [&]() -> td_s32 {
        if (max_obj_num == 0 || max_obj_num > kMaxObjects) return OT_ERR_IVE_ILLEGAL_PARAM;
        if (obj_list == nullptr) return OT_ERR_IVE_NULL_PTR;
        td_s32 r = mem(mem_info, mem_size_for(max_obj_num));
        if (r != TD_SUCCESS) return r;
        auto& s = st();
        return guarded([&]() -> td_s32 {
            std::lock_guard<std::mutex> lock(s.mu);
            if (s.lists.count(mem_info->phys_addr) != 0) return OT_ERR_IVE_EXIST;
            s.lists[mem_info->phys_addr].objects.resize(max_obj_num);
            *obj_list = {};
            obj_list->mem_phys_addr = mem_info->phys_addr;
            obj_list->mem_virt_addr = mem_info->virt_addr;
            obj_list->mem_size = mem_info->size;
            obj_list->max_obj_num = max_obj_num;
            obj_list->free_obj_num = max_obj_num;
            return TD_SUCCESS;
        });
    });
}

td_s32 ss_mpi_ive_kcf_destroy_obj_list(ot_ive_kcf_obj_list* obj_list) {
    return core::call("ss_mpi_ive_kcf_destroy_obj_list", {}, [&]() -> td_s32 {
        if (obj_list == nullptr) return OT_ERR_IVE_NULL_PTR;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.lists.erase(obj_list->mem_phys_addr) == 0) return OT_ERR_IVE_UNEXIST;
        obj_list->free_obj_num = obj_list->train_obj_num = obj_list->track_obj_num = 0;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_ive_kcf_create_gauss_peak(td_u32 padding, const ot_svp_dst_mem_info* gauss_peak) {
    return core::call("ss_mpi_ive_kcf_create_gauss_peak", {padding}, [&]() -> td_s32 {
        if (padding == 0) return OT_ERR_IVE_ILLEGAL_PARAM;
        return mem(gauss_peak, kGaussPeakBytes);
    });
}

td_s32 ss_mpi_ive_kcf_create_cos_win(const ot_svp_dst_mem_info* cos_win_x, const ot_svp_dst_mem_info* cos_win_y) {
    return core::call("ss_mpi_ive_kcf_create_cos_win", {}, [&]() -> td_s32 {
        return first_failure({mem(cos_win_x, kCosWinBytes), mem(cos_win_y, kCosWinBytes)});
    });
}

td_s32 ss_mpi_ive_kcf_get_train_obj(td_u32 padding, const ot_ive_roi_info roi_info[], td_u32 obj_num,
                                    const ot_svp_mem_info* cos_win_x, const ot_svp_mem_info* cos_win_y,
                                    const ot_svp_mem_info* gauss_peak, ot_ive_kcf_obj_list* obj_list) {
    return core::call("ss_mpi_ive_kcf_get_train_obj", {padding, obj_num}, [&]() -> td_s32 {
        if (obj_num == 0 || obj_num > kMaxObjects) return OT_ERR_IVE_ILLEGAL_PARAM;
        if (roi_info == nullptr || obj_list == nullptr) return OT_ERR_IVE_NULL_PTR;
        td_s32 r = first_failure({mem(cos_win_x, kCosWinBytes), mem(cos_win_y, kCosWinBytes),
                                  mem(gauss_peak, kGaussPeakBytes)});
        if (r != TD_SUCCESS) return r;
        for (td_u32 i = 0; i < obj_num; ++i) {
            const auto& roi = roi_info[i].roi;
            if (roi.x < 0 || roi.y < 0 || !padded_ok(roi.width, padding) || !padded_ok(roi.height, padding)) {
                return OT_ERR_IVE_ILLEGAL_PARAM;
            }
        }
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        kcf_list* l = find(s, obj_list);
        if (l == nullptr) return OT_ERR_IVE_UNEXIST;
        std::vector<kcf_object*> free;
        for (auto& o : l->objects) {
            if (o.state == slot_state::free) free.push_back(&o);
        }
        if (free.size() < obj_num) return OT_ERR_IVE_ILLEGAL_PARAM;
        for (td_u32 i = 0; i < obj_num; ++i) {
            free[i]->state = slot_state::trained;
            free[i]->roi_id = roi_info[i].roi_id;
            free[i]->box = to_rect(roi_info[i].roi);
        }
        publish(*l, obj_list);
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_ive_kcf_proc(ot_ive_handle* handle, const ot_svp_src_img* src, ot_ive_kcf_obj_list* obj_list,
                           const ot_ive_kcf_proc_ctrl* ctrl, td_bool is_instant) {
    return core::call("ss_mpi_ive_kcf_proc", {}, [&]() -> td_s32 {
        if (handle == nullptr || src == nullptr || obj_list == nullptr || ctrl == nullptr) return OT_ERR_IVE_NULL_PTR;
        if (!core::is_bool(is_instant)) return OT_ERR_IVE_ILLEGAL_PARAM;
        if (src->type != OT_SVP_IMG_TYPE_U8C1 && src->type != OT_SVP_IMG_TYPE_YUV420SP &&
            src->type != OT_SVP_IMG_TYPE_YUV422SP) {
            return OT_ERR_IVE_ILLEGAL_PARAM;
        }
        if (!core::svp_img_in_memory(*src) || !core::svp_mem_in_memory(ctrl->tmp_buf)) return OT_ERR_IVE_BAD_ADDR;
        td_u8* luma = core::registry_virt(src->phys_addr[0], static_cast<td_u64>(src->stride[0]) * src->height);
        if (luma == nullptr) return OT_ERR_IVE_BAD_ADDR;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        kcf_list* l = find(s, obj_list);
        if (l == nullptr) return OT_ERR_IVE_UNEXIST;
        const cv::Mat frame(static_cast<int>(src->height), static_cast<int>(src->width), CV_8UC1, luma,
                            src->stride[0]);
        td_s32 status = TD_SUCCESS;
        for (auto& o : l->objects) {
            if (o.state == slot_state::free) continue;
            td_s32 r = guarded([&]() -> td_s32 {
                if (o.state == slot_state::trained || o.retrain) {
                    o.tracker = new_tracker();
                    o.tracker->init(frame, o.box);
                    // OpenCV's filter learns its model in the first update
                    // after init; run it on this frame, or every later box
                    // would lag one frame behind.
                    cv::Rect learnt = o.box;
                    o.tracker->update(frame, learnt);
                    o.state = slot_state::tracked;
                    o.retrain = false;
                } else if (!o.tracker->update(frame, o.box)) {
                    free_slot(o);
                }
                return TD_SUCCESS;
            });
            if (r != TD_SUCCESS) {
                // The filter refused this object: it is no longer followed.
                free_slot(o);
                if (status == TD_SUCCESS) status = r;
            }
        }
        publish(*l, obj_list);
        if (status != TD_SUCCESS) return status;
        *handle = s.next_handle;
        s.next_handle = s.next_handle == INT32_MAX ? 0 : s.next_handle + 1;
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_ive_kcf_get_obj_bbox(ot_ive_kcf_obj_list* obj_list, ot_ive_kcf_bbox bbox[], td_u32* bbox_obj_num,
                                   const ot_ive_kcf_bbox_ctrl* ctrl) {
    return core::call("ss_mpi_ive_kcf_get_obj_bbox", {}, [&]() -> td_s32 {
        if (obj_list == nullptr || bbox == nullptr || bbox_obj_num == nullptr || ctrl == nullptr) {
            return OT_ERR_IVE_NULL_PTR;
        }
        if (ctrl->max_bbox_num == 0 || ctrl->max_bbox_num > kMaxObjects) return OT_ERR_IVE_ILLEGAL_PARAM;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        kcf_list* l = find(s, obj_list);
        if (l == nullptr) return OT_ERR_IVE_UNEXIST;
        td_u32 n = 0;
        for (const auto& o : l->objects) {
            if (o.state != slot_state::tracked || n == ctrl->max_bbox_num) continue;
            ot_ive_kcf_bbox& b = bbox[n++];
            b = {};
            b.roi_info.roi = {o.box.x * 256, o.box.y * 256, static_cast<td_u32>(o.box.width),
                              static_cast<td_u32>(o.box.height)};
            b.roi_info.roi_id = o.roi_id;
            b.is_track_ok = TD_TRUE;
        }
        *bbox_obj_num = n;
        publish(*l, obj_list);
        return TD_SUCCESS;
    });
}

td_s32 ss_mpi_ive_kcf_obj_update(ot_ive_kcf_obj_list* obj_list, const ot_ive_kcf_bbox bbox[], td_u32 bbox_obj_num) {
    return core::call("ss_mpi_ive_kcf_obj_update", {bbox_obj_num}, [&]() -> td_s32 {
        if (bbox_obj_num == 0 || bbox_obj_num > kMaxObjects) return OT_ERR_IVE_ILLEGAL_PARAM;
        if (obj_list == nullptr || bbox == nullptr) return OT_ERR_IVE_NULL_PTR;
        auto& s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        kcf_list* l = find(s, obj_list);
        if (l == nullptr) return OT_ERR_IVE_UNEXIST;
        // Every box must name a tracked object before any moves.
        std::vector<kcf_object*> targets;
        for (td_u32 i = 0; i < bbox_obj_num; ++i) {
            const auto& roi = bbox[i].roi_info;
            if (roi.roi.x < 0 || roi.roi.y < 0 || roi.roi.width == 0 || roi.roi.height == 0) {
                return OT_ERR_IVE_ILLEGAL_PARAM;
            }
            kcf_object* hit = nullptr;
            for (auto& o : l->objects) {
                if (o.state == slot_state::tracked && o.roi_id == roi.roi_id) hit = &o;
            }
            if (hit == nullptr) return OT_ERR_IVE_UNEXIST;
            targets.push_back(hit);
        }
        for (td_u32 i = 0; i < bbox_obj_num; ++i) {
            targets[i]->box = to_rect(bbox[i].roi_info.roi);
            targets[i]->retrain = true;
        }
        return TD_SUCCESS;
    });
}

}  // extern "C"
