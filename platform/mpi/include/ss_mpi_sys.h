/*
 * Media SDK host stand-in: the media system (start and exit, binds, time
 * stamps, MMZ memory and its mapping, VI-VPSS working modes).
 *
 * MMZ and VB memory is host memory with fake physical addresses kept in one
 * registry; ss_mpi_sys_mmap only maps ranges that lie inside a registered,
 * live block.
 */
#ifndef SS_MPI_SYS_H
#define SS_MPI_SYS_H

#include "ss_mpi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OT_ERR_SYS_NULL_PTR OT_MOD_ERR(OT_ID_SYS, OT_ERR_NULL_PTR)
#define OT_ERR_SYS_ILLEGAL_PARAM OT_MOD_ERR(OT_ID_SYS, OT_ERR_ILLEGAL_PARAM)
#define OT_ERR_SYS_EXIST OT_MOD_ERR(OT_ID_SYS, OT_ERR_EXIST)
#define OT_ERR_SYS_UNEXIST OT_MOD_ERR(OT_ID_SYS, OT_ERR_UNEXIST)
#define OT_ERR_SYS_NOT_SUPPORT OT_MOD_ERR(OT_ID_SYS, OT_ERR_NOT_SUPPORT)
#define OT_ERR_SYS_NOT_PERM OT_MOD_ERR(OT_ID_SYS, OT_ERR_NOT_PERM)
#define OT_ERR_SYS_NO_MEM OT_MOD_ERR(OT_ID_SYS, OT_ERR_NO_MEM)
#define OT_ERR_SYS_NOT_READY OT_MOD_ERR(OT_ID_SYS, OT_ERR_NOT_READY)
#define OT_ERR_SYS_BAD_ADDR OT_MOD_ERR(OT_ID_SYS, OT_ERR_BAD_ADDR)
#define OT_ERR_SYS_BUSY OT_MOD_ERR(OT_ID_SYS, OT_ERR_BUSY)

#define OT_VI_MAX_PIPE_NUM 16

/* How each VI pipe hands its frames to VPSS. */
typedef enum {
    OT_VI_OFFLINE_VPSS_OFFLINE = 0,
    OT_VI_OFFLINE_VPSS_ONLINE = 1,
    OT_VI_ONLINE_VPSS_OFFLINE = 2,
    OT_VI_ONLINE_VPSS_ONLINE = 3,
    OT_VI_PARALLEL_VPSS_OFFLINE = 4,
    OT_VI_PARALLEL_VPSS_PARALLEL = 5,
    OT_VI_VPSS_MODE_BUTT
} ot_vi_vpss_mode_type;

typedef struct {
    ot_vi_vpss_mode_type mode[OT_VI_MAX_PIPE_NUM];
} ot_vi_vpss_mode;

typedef enum { OT_VI_VIDEO_MODE_NORM = 0, OT_VI_VIDEO_MODE_ADVANCED = 1, OT_VI_VIDEO_MODE_BUTT } ot_vi_video_mode;

/* Start the media system; the VB pools must be initialised first. */
td_s32 ss_mpi_sys_init(td_void);
/* Exit the media system: every module's groups and channels are destroyed,
 * every bind removed and the blocks the modules held are given back.
 * Returns 0 also when the system was not running. */
td_s32 ss_mpi_sys_exit(td_void);

/* Join a source address to a destination; a destination has one source. */
td_s32 ss_mpi_sys_bind(const ot_mpp_chn* src_chn, const ot_mpp_chn* dst_chn);
td_s32 ss_mpi_sys_unbind(const ot_mpp_chn* src_chn, const ot_mpp_chn* dst_chn);

/* The memory zone a module channel allocates from (a null or empty name is
 * the default zone; at most 31 characters). Only addresses of a bind end. */
#define OT_MMZ_NAME_LEN 32
td_s32 ss_mpi_sys_set_mem_cfg(const ot_mpp_chn* mpp_chn, const td_char* mmz_name);
td_s32 ss_mpi_sys_get_mem_cfg(const ot_mpp_chn* mpp_chn, td_char* mmz_name);

td_s32 ss_mpi_sys_set_vi_vpss_mode(const ot_vi_vpss_mode* vi_vpss_mode);
td_s32 ss_mpi_sys_get_vi_vpss_mode(ot_vi_vpss_mode* vi_vpss_mode);
td_s32 ss_mpi_sys_set_vi_video_mode(ot_vi_video_mode video_mode);
td_s32 ss_mpi_sys_get_vi_video_mode(ot_vi_video_mode* video_mode);

/* The SDK's current time stamp: the monotonic clock in microseconds. */
td_s32 ss_mpi_sys_get_cur_pts(td_u64* cur_pts);

/* Contiguous memory: one block of len bytes, zeroed; the block and zone
 * names may be null. */
td_s32 ss_mpi_sys_mmz_alloc(td_phys_addr_t* phys_addr, td_void** virt_addr, const td_char* mmb, const td_char* zone,
                            td_u32 len);
/* Free a block by its start addresses as the allocation returned them. */
td_s32 ss_mpi_sys_mmz_free(td_phys_addr_t phys_addr, const td_void* virt_addr);

/* Map size bytes at phys_addr into the process; null when the range is not
 * inside one registered, live block. Each map is undone by one munmap with
 * the same address and size. */
td_void* ss_mpi_sys_mmap(td_phys_addr_t phys_addr, td_u32 size);
td_s32 ss_mpi_sys_munmap(const td_void* virt_addr, td_u32 size);

#ifdef __cplusplus
}
#endif

#endif /* SS_MPI_SYS_H */
