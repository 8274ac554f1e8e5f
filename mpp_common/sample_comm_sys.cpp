// Media set-up layer: picture sizes, the media system with its pools, memory
// zones and the stop signals.
#include <array>
#include <csignal>

#include "log/log.h"
#include "mpp_common/sample_comm.h"

namespace {

// Indexed by ot_pic_size value, each entry width then height. 720x480 appears at indexes 3 and 7,
// and 720x576 at indexes 2 and 8, which matters for the reverse lookup below.
constexpr std::array<ot_size, PIC_BUTT> kPicSize = {{
    {352, 288},   {640, 360},   {720, 576},   {720, 480},   {960, 576},   {1280, 720},  {1920, 1080},
    {720, 480},   {720, 576},   {800, 600},   {1024, 768},  {1280, 1024}, {1366, 768},  {1440, 900},
    {1280, 800},  {1600, 1200}, {1680, 1050}, {1920, 1200}, {640, 480},   {640, 512},   {1920, 2160},
    {2560, 1440}, {2560, 1600}, {2592, 1520}, {2592, 1944}, {2688, 1520}, {3840, 2160}, {4096, 2160},
    {3000, 3000}, {4000, 3000}, {6080, 2800}, {7680, 4320}, {3840, 8640},
}};

}  // namespace

td_s32 sample_comm_sys_get_pic_size(ot_pic_size pic_size, ot_size* size) {
    if (size == nullptr) {
        SYS_LOGD("null ptr arg!");
        return TD_FAILURE;
    }
    // The unsigned cast turns a negative enum value into a large number. One comparison therefore
    // rejects values on both sides of the table.
    if (static_cast<td_u32>(pic_size) >= PIC_BUTT) {
        SYS_LOGD("illegal pic_size!");
        return TD_FAILURE;
    }
    *size = kPicSize[pic_size];
    return TD_SUCCESS;
}

namespace {

// Clears a previous run's state, then brings up the pools (with the
// supplement when one is given) and the media system.
td_s32 sys_init(const ot_vb_cfg* vb_cfg, const td_u32* supplement_config) {
    // Both exits run before the null check. Even a call with a null config therefore tears down a
    // running media system and its pools.
    ss_mpi_sys_exit();
    ss_mpi_vb_exit();

    if (vb_cfg == nullptr) {
        SYS_LOGD("input parameter is null, it is invalid!");
        return TD_FAILURE;
    }
    if (ss_mpi_vb_set_conf(vb_cfg) != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vb_set_conf failed!");
        return TD_FAILURE;
    }
    // The supplement is set after the pool configuration and before the pools start. Its value is
    // copied into a zeroed struct, so its other fields stay 0.
    if (supplement_config != nullptr) {
        ot_vb_supplement_cfg supplement{};
        supplement.supplement_cfg = *supplement_config;
        if (ss_mpi_vb_set_supplement_conf(&supplement) != TD_SUCCESS) {
            SYS_LOGD("ss_mpi_vb_set_supplement_conf failed!");
            return TD_FAILURE;
        }
    }
    if (ss_mpi_vb_init() != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_vb_init failed!");
        return TD_FAILURE;
    }
    // Pools start before the media system. If this step fails, the pools stay up until the next
    // init or sample_comm_sys_exit clears them.
    if (ss_mpi_sys_init() != TD_SUCCESS) {
        SYS_LOGD("ss_mpi_sys_init failed!");
        return TD_FAILURE;
    }
    return TD_SUCCESS;
}

}  // namespace

td_s32 sample_comm_sys_init_with_vb_supplement(const ot_vb_cfg* vb_cfg, td_u32 supplement_config) {
    return sys_init(vb_cfg, &supplement_config);
}

td_s32 sample_comm_sys_init(const ot_vb_cfg* vb_cfg) { return sys_init(vb_cfg, nullptr); }

// Teardown runs in the reverse order of init: the media system, then the decoder's module pool,
// then the common pools.
td_void sample_comm_sys_exit(td_void) {
    ss_mpi_sys_exit();
    ss_mpi_vb_exit_mod_common_pool(OT_VB_UID_VDEC);
    ss_mpi_vb_exit();
}

ot_pic_size sample_comm_sys_get_pic_enum(const ot_size* size) {
    // A null size and a size missing from the table both yield PIC_1080P, so a miss looks the same
    // as a real match of that value. Duplicates resolve to the lower index: 720x576 gives 2, not
    // 8.
    if (size == nullptr) return PIC_1080P;
    for (td_u32 i = 0; i < kPicSize.size(); ++i) {
        if (kPicSize[i].width == size->width && kPicSize[i].height == size->height) return static_cast<ot_pic_size>(i);
    }
    return PIC_1080P;
}

td_void sample_sys_signal(td_void (*func)(int)) {
    // One handler serves SIGINT, SIGTERM and SIGQUIT. No extra signals are masked while it runs,
    // and without SA_RESTART, blocking calls interrupted by these signals fail with EINTR.
    struct sigaction sa {};
    sa.sa_handler = func;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
}

namespace {

// Channel addresses of the five module kinds that take a memory zone: every
// VI pipe, VDEC channel, VPSS group, VENC channel and VO layer.
struct mem_range {
    ot_mod_id mod;
    td_s32 devs;
    td_s32 chns;
};
// Each entry walks devs times chns addresses. VI, VPSS and VO vary the device with channel 0,
// while VDEC and VENC use device 0 and vary the channel.
constexpr mem_range kMemRanges[] = {
    {OT_ID_VI, OT_VI_MAX_PIPE_NUM, 1},    {OT_ID_VDEC, 1, OT_VDEC_MAX_CHN_NUM}, {OT_ID_VPSS, OT_VPSS_MAX_GRP_NUM, 1},
    {OT_ID_VENC, 1, OT_VENC_MAX_CHN_NUM}, {OT_ID_VO, OT_VO_MAX_LAYER_NUM, 1},
};

}  // namespace

td_s32 sample_comm_sys_mem_config(td_void) {
    for (const mem_range& r : kMemRanges) {
        for (td_s32 dev = 0; dev < r.devs; ++dev) {
            for (td_s32 chn = 0; chn < r.chns; ++chn) {
                ot_mpp_chn mpp_chn{r.mod, dev, chn};
                // A null zone name is passed for every address. The first failure stops the walk,
                // and addresses already set stay set.
                if (ss_mpi_sys_set_mem_cfg(&mpp_chn, nullptr) != TD_SUCCESS) {
                    SYS_LOGD("ss_mpi_sys_set_mem_cfg ERR!");
                    return TD_FAILURE;
                }
            }
        }
    }
    return TD_SUCCESS;
}
