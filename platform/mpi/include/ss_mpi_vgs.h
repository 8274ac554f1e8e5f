/*
 * Media SDK host stand-in: graphics engine (VGS) jobs: a job is begun, gets
 * tasks and runs when it is ended.
 *
 * Scale tasks: a semi-planar 4:2:0 source (pixel format 28 or 31) into the
 * destination's size and format (28, 31 or three-plane RGB 3), both of even
 * width and height; done at ss_mpi_vgs_end_job, whose result is the first
 * failing task's. Cover, line and rotation tasks are not part of this
 * stand-in: they check their arguments and answer OT_ERR_VGS_NOT_SUPPORT.
 */
#ifndef SS_MPI_VGS_H
#define SS_MPI_VGS_H

#include "ss_mpi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OT_ERR_VGS_ILLEGAL_PARAM OT_MOD_ERR(OT_ID_VGS, OT_ERR_ILLEGAL_PARAM)
#define OT_ERR_VGS_UNEXIST OT_MOD_ERR(OT_ID_VGS, OT_ERR_UNEXIST)
#define OT_ERR_VGS_NULL_PTR OT_MOD_ERR(OT_ID_VGS, OT_ERR_NULL_PTR)
#define OT_ERR_VGS_NOT_SUPPORT OT_MOD_ERR(OT_ID_VGS, OT_ERR_NOT_SUPPORT)
#define OT_ERR_VGS_BAD_ADDR OT_MOD_ERR(OT_ID_VGS, OT_ERR_BAD_ADDR)

#define OT_VGS_MAX_COVER_NUM 100
#define OT_VGS_MAX_LINE_NUM 100

typedef td_s32 ot_vgs_handle;

/* One task: a source frame and a destination frame. */
typedef struct {
    ot_video_frame_info img_in;
    ot_video_frame_info img_out;
    td_u64 private_data[4];
    td_u32 reserved;
} ot_vgs_task_attr;

typedef enum {
    OT_VGS_SCALE_COEF_NORM = 0,
    OT_VGS_SCALE_COEF_TAP2 = 1,
    OT_VGS_SCALE_COEF_TAP4 = 2,
    OT_VGS_SCALE_COEF_TAP6 = 3,
    OT_VGS_SCALE_COEF_TAP8 = 4,
    OT_VGS_SCALE_COEF_BUTT
} ot_vgs_scale_coef_mode;

typedef enum { OT_COVER_TYPE_RECT = 0, OT_COVER_TYPE_QUAD = 1, OT_COVER_TYPE_BUTT } ot_cover_type;

/* A four-sided outline or area given by its corners. */
typedef struct {
    td_bool is_solid;
    td_u32 thick;
    ot_point point[4];
} ot_quad_cover;

typedef struct {
    ot_cover_type type;
    union {
        ot_rect rect;
        ot_quad_cover quad;
    };
    td_u32 color; /* RGB888 */
} ot_cover;

typedef struct {
    ot_point start_point;
    ot_point end_point;
    td_u32 thick;
    td_u32 color; /* RGB888 */
} ot_vgs_line;

td_s32 ss_mpi_vgs_begin_job(ot_vgs_handle* handle);
td_s32 ss_mpi_vgs_end_job(ot_vgs_handle handle);
td_s32 ss_mpi_vgs_cancel_job(ot_vgs_handle handle);
td_s32 ss_mpi_vgs_add_scale_task(ot_vgs_handle handle, const ot_vgs_task_attr* task,
                                 ot_vgs_scale_coef_mode scale_coef_mode);
td_s32 ss_mpi_vgs_add_cover_task(ot_vgs_handle handle, const ot_vgs_task_attr* task, const ot_cover* cover,
                                 td_u32 cover_num);
td_s32 ss_mpi_vgs_add_draw_line_task(ot_vgs_handle handle, const ot_vgs_task_attr* task, const ot_vgs_line* line,
                                     td_u32 line_num);
td_s32 ss_mpi_vgs_add_rotation_task(ot_vgs_handle handle, const ot_vgs_task_attr* task, ot_rotation angle);

#ifdef __cplusplus
}
#endif

#endif /* SS_MPI_VGS_H */
