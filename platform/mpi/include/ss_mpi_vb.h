/*
 * Media SDK host stand-in: video buffer (VB) pools and blocks.
 *
 * A process-wide configuration lists the common pools; a module (the decoder)
 * can have module pools of its own. Block memory is allocated on first use,
 * never up front. A block carries a reference count: it returns to its pool
 * when its last holder releases it. An exhausted pool makes the taker fail at
 * once (OT_VB_INVALID_HANDLE); nothing ever waits for a block.
 */
#ifndef SS_MPI_VB_H
#define SS_MPI_VB_H

#include "ss_mpi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OT_ERR_VB_NULL_PTR OT_MOD_ERR(OT_ID_VB, OT_ERR_NULL_PTR)
#define OT_ERR_VB_ILLEGAL_PARAM OT_MOD_ERR(OT_ID_VB, OT_ERR_ILLEGAL_PARAM)
#define OT_ERR_VB_UNEXIST OT_MOD_ERR(OT_ID_VB, OT_ERR_UNEXIST)
#define OT_ERR_VB_NOT_CONFIG OT_MOD_ERR(OT_ID_VB, OT_ERR_NOT_CONFIG)
#define OT_ERR_VB_NOT_PERM OT_MOD_ERR(OT_ID_VB, OT_ERR_NOT_PERM)
#define OT_ERR_VB_NO_MEM OT_MOD_ERR(OT_ID_VB, OT_ERR_NO_MEM)
#define OT_ERR_VB_NO_BUF OT_MOD_ERR(OT_ID_VB, OT_ERR_NO_BUF)
#define OT_ERR_VB_NOT_READY OT_MOD_ERR(OT_ID_VB, OT_ERR_NOT_READY)
#define OT_ERR_VB_BUSY OT_MOD_ERR(OT_ID_VB, OT_ERR_BUSY)

#define OT_VB_MAX_COMMON_POOLS 16 /* pools of one configuration */
#define OT_VB_MAX_POOLS 768       /* upper bound of max_pool_cnt */
#define OT_VB_MAX_BLK_CNT 10240   /* blocks of one pool */
#define OT_MAX_MMZ_NAME_LEN 32

#define OT_VB_INVALID_HANDLE 0xFFFFFFFFU
#define OT_VB_INVALID_POOL_ID 0xFFFFFFFFU

typedef td_u32 ot_vb_blk;
typedef td_u32 ot_vb_pool;

/* Owners of module pools. */
typedef enum {
    OT_VB_UID_VI = 0,
    OT_VB_UID_VO = 1,
    OT_VB_UID_VGS = 2,
    OT_VB_UID_VENC = 3,
    OT_VB_UID_VDEC = 4,
    OT_VB_UID_VPSS = 5,
    OT_VB_UID_USER = 6,
    OT_VB_UID_BUTT
} ot_vb_uid;

typedef enum {
    OT_VB_REMAP_MODE_NONE = 0,
    OT_VB_REMAP_MODE_NOCACHE = 1,
    OT_VB_REMAP_MODE_CACHED = 2,
    OT_VB_REMAP_MODE_BUTT
} ot_vb_remap_mode;

/* One pool: blk_cnt blocks of blk_size bytes. An entry with a size or count
 * of 0 is unused. */
typedef struct {
    td_u64 blk_size;
    td_u32 blk_cnt;
    ot_vb_remap_mode remap_mode;
    td_char mmz_name[OT_MAX_MMZ_NAME_LEN];
} ot_vb_pool_cfg;

/* max_pool_cnt bounds the number of pools of every kind the process may
 * hold at once (common and module pools together); for a module pool
 * configuration it is the number of entries in use. */
typedef struct {
    td_u32 max_pool_cnt;
    ot_vb_pool_cfg common_pool[OT_VB_MAX_COMMON_POOLS];
} ot_vb_cfg;

/* Supplementary information carried with frames, as a bit mask. */
typedef struct {
    td_u32 supplement_cfg;
} ot_vb_supplement_cfg;

/* Configuration of the common pools; only while the pools are not running. */
td_s32 ss_mpi_vb_set_conf(const ot_vb_cfg* vb_cfg);
td_s32 ss_mpi_vb_get_conf(ot_vb_cfg* vb_cfg);
td_s32 ss_mpi_vb_set_supplement_conf(const ot_vb_supplement_cfg* supplement_cfg);
td_s32 ss_mpi_vb_get_supplement_conf(ot_vb_supplement_cfg* supplement_cfg);
/* Create the common pools of the configuration. */
td_s32 ss_mpi_vb_init(td_void);
/* Destroy every pool; refused (busy) while the media system runs or while a
 * block is held. Returns 0 also when the pools were not running. */
td_s32 ss_mpi_vb_exit(td_void);

/* Module pools (the decoder's is OT_VB_UID_VDEC). */
td_s32 ss_mpi_vb_set_mod_pool_cfg(ot_vb_uid vb_uid, const ot_vb_cfg* vb_cfg);
td_s32 ss_mpi_vb_init_mod_common_pool(ot_vb_uid vb_uid);
td_s32 ss_mpi_vb_exit_mod_common_pool(ot_vb_uid vb_uid);

/* A pool of the caller's own (blk_cnt blocks of blk_size bytes), counted
 * against max_pool_cnt; OT_VB_INVALID_POOL_ID when it cannot be made. */
ot_vb_pool ss_mpi_vb_create_pool(const ot_vb_pool_cfg* vb_pool_cfg);
/* Only a pool made by ss_mpi_vb_create_pool; refused (busy) while one of its
 * blocks is held. */
td_s32 ss_mpi_vb_destroy_pool(ot_vb_pool pool);

/* Take a block of at least blk_size bytes: pool OT_VB_INVALID_POOL_ID means
 * the smallest common pool that fits and has a free block. The mmz name may
 * be null. OT_VB_INVALID_HANDLE when none is free. */
ot_vb_blk ss_mpi_vb_get_blk(ot_vb_pool pool, td_u64 blk_size, const td_char* mmz_name);
/* Give one reference back; the block returns to its pool with the last one.
 * Releasing a block that nobody holds is refused. */
td_s32 ss_mpi_vb_release_blk(ot_vb_blk block);
/* Physical address of a held block; 0 for an unknown or free block. */
td_phys_addr_t ss_mpi_vb_handle_to_phys_addr(ot_vb_blk block);
/* Pool of a held block; OT_VB_INVALID_POOL_ID for an unknown or free block. */
ot_vb_pool ss_mpi_vb_handle_to_pool_id(ot_vb_blk block);
/* The held block whose memory contains phys_addr; OT_VB_INVALID_HANDLE if none. */
ot_vb_blk ss_mpi_vb_phys_addr_to_handle(td_phys_addr_t phys_addr);

#ifdef __cplusplus
}
#endif

#endif /* SS_MPI_VB_H */
