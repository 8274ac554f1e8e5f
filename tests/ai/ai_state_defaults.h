// Puts the process-wide AI state record back to what a new record holds, for
// fixtures whose cases share it: the values come from a record built by the
// product's own constructor, so no default is written out twice. The back-end
// state of the models, the locks, the queues and the thread handle are left
// alone.
#pragma once

#include <cstring>
#include <memory>

#include "ai/ai.h"

// Copies the field values one at a time. A whole-record assignment is not possible here, because
// the record holds atomics and locks. Each atomic is read with load() and stored through its own
// assignment. Fields left out of the list keep whatever the last case left in them.
inline void ai_state_to_defaults() {
    // Built once, on the first call, by the record's own constructor, and never changed
    // afterwards. Every later reset copies from this same record, so the defaults stay exactly
    // those of a newly constructed record.
    static const std::unique_ptr<const ai_info_t> fresh = std::make_unique<const ai_info_t>();
    const ai_info_t& d = *fresh;
    ai_info_t* ai = get_ai_info();
    ai->ai_run = d.ai_run.load();
    ai->init_done = d.init_done.load();
    ai->models_ready = d.models_ready.load();
    ai->svp_npu_ready = d.svp_npu_ready.load();
    ai->ai_switch = d.ai_switch.load();
    ai->FUN_AI_SVP_NPU = d.FUN_AI_SVP_NPU.load();
    ai->FUN_AI_NPU = d.FUN_AI_NPU.load();
    ai->FUN_KCF = d.FUN_KCF.load();
    ai->FUN_PLATE = d.FUN_PLATE.load();
    ai->FUN_IRSR = d.FUN_IRSR.load();
    ai->FUN_OFLOW = d.FUN_OFLOW.load();
    // The loop covers every model slot up to AI_MODEL_NUM. model_id and npu_type are plain copies,
    // the rest are atomics read with load().
    for (int i = 0; i < AI_MODEL_NUM; ++i) {
        ai_model_info_t& m = ai->model_info[i];
        const ai_model_info_t& f = d.model_info[i];
        m.model_id = f.model_id;
        m.is_use = f.is_use.load();
        m.npu_type = f.npu_type;
        m.input_width = f.input_width.load();
        m.input_height = f.input_height.load();
        // Copies the full buffer rather than the string, so bytes after the terminator that an
        // earlier case wrote are also put back.
        std::memcpy(m.model_path, f.model_path, sizeof m.model_path);
        std::memcpy(m.label_path, f.label_path, sizeof m.label_path);
    }
    ai->ai_threshold = d.ai_threshold.load();
    ai->nms_threshold = d.nms_threshold.load();
    ai->npu_step_ms = d.npu_step_ms.load();
    ai->ai_model_id = d.ai_model_id.load();
    ai->work_model_id = d.work_model_id.load();
    ai->ai_input_resize_type = d.ai_input_resize_type.load();
    ai->statistics_mode = d.statistics_mode.load();
    ai->select_pending = d.select_pending.load();
    ai->kcf_running = d.kcf_running.load();
    ai->stop_track_request = d.stop_track_request.load();
    ai->target_x = d.target_x.load();
    ai->target_y = d.target_y.load();
    ai->track_state = d.track_state.load();
    // select_info is a nested record of atomics, so its box corners and flag are reset one by one,
    // like the top-level fields.
    ai->select_info.track_flag = d.select_info.track_flag.load();
    ai->select_info.p0_x = d.select_info.p0_x.load();
    ai->select_info.p0_y = d.select_info.p0_y.load();
    ai->select_info.p2_x = d.select_info.p2_x.load();
    ai->select_info.p2_y = d.select_info.p2_y.load();
    ai->tracker_type = d.tracker_type.load();
    ai->track_high_thresh = d.track_high_thresh.load();
    ai->track_low_thresh = d.track_low_thresh.load();
    ai->new_track_thresh = d.new_track_thresh.load();
    ai->track_buffer = d.track_buffer.load();
    ai->match_thresh = d.match_thresh.load();
    ai->fuse_score = d.fuse_score.load();
    ai->debug_en = d.debug_en.load();
    ai->load_type = d.load_type.load();
    // The fixed character arrays are copied whole, for the same reason as the model paths.
    std::memcpy(ai->plate_model_geo_codes, d.plate_model_geo_codes, sizeof ai->plate_model_geo_codes);
    std::memcpy(ai->ttf_path, d.ttf_path, sizeof ai->ttf_path);
    std::memcpy(ai->path_7z, d.path_7z, sizeof ai->path_7z);
    std::memcpy(ai->pkg_md5, d.pkg_md5, sizeof ai->pkg_md5);
    std::memcpy(ai->passwd_7z, d.passwd_7z, sizeof ai->passwd_7z);
    ai->vdisp_val = d.vdisp_val.load();
}
