/*
 * Host stand-in of the SVP NPU runtime (the svp_acl_ functions): init,
 * device binding, runtime memory, model load from memory, model
 * descriptions, datasets and data buffers, synchronous execution.
 * Models are our own container (see docs/npu.md), run with OpenCV's dnn
 * module on the CPU.
 */
#ifndef SVP_ACL_H
#define SVP_ACL_H

#include <stddef.h>
#include <stdint.h>

#include "npu_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int svp_acl_error;

/* Status codes. */
#define SVP_ACL_SUCCESS 0
#define SVP_ACL_ERROR_INVALID_PARAM 100000
#define SVP_ACL_ERROR_UNINITIALIZE 100001
#define SVP_ACL_ERROR_REPEAT_INITIALIZE 100002
#define SVP_ACL_ERROR_INVALID_FILE 100003
#define SVP_ACL_ERROR_INVALID_MODEL_ID 100008
#define SVP_ACL_ERROR_DEVICE_NOT_SET 100010
#define SVP_ACL_ERROR_NOT_FOUND 100020
#define SVP_ACL_ERROR_BAD_ADDR 100030      /* a buffer outside every live memory block */
#define SVP_ACL_ERROR_RUN_FAILED 100035    /* the model's output differs from its description */
#define SVP_ACL_ERROR_NO_AIPP_INFO 100038  /* the model has no input-format stage */
#define SVP_ACL_ERROR_BAD_ALLOC 200000
#define SVP_ACL_ERROR_UNKNOWN_MEMORY 200001 /* free of memory this runtime did not allocate */

/* Input formats of the first input-format stage. */
#define SVP_ACL_AIPP_XRGB8888_U8 7
#define SVP_ACL_AIPP_YVU420SP_U8 262

typedef enum {
    SVP_ACL_DEVICE = 0,
    SVP_ACL_HOST = 1
} svp_acl_rt_run_mode;

typedef enum {
    SVP_ACL_MEM_MALLOC_HUGE_FIRST = 0,
    SVP_ACL_MEM_MALLOC_HUGE_ONLY = 1,
    SVP_ACL_MEM_MALLOC_NORMAL_ONLY = 2
} svp_acl_rt_mem_malloc_policy;

typedef npu_data_type svp_acl_data_type;

#define SVP_ACL_MAX_DIM_CNT NPU_MAX_DIM_CNT
#define SVP_ACL_MAX_TENSOR_NAME_LEN NPU_MAX_TENSOR_NAME_LEN

typedef struct {
    char name[SVP_ACL_MAX_TENSOR_NAME_LEN];
    size_t dim_count;
    int64_t dims[SVP_ACL_MAX_DIM_CNT];
} svp_acl_mdl_io_dims;

typedef struct {
    int32_t input_format; /* SVP_ACL_AIPP_ */
    int32_t src_image_size_w;
    int32_t src_image_size_h;
} svp_acl_mdl_aipp_info;

typedef struct svp_acl_mdl_desc svp_acl_mdl_desc;
typedef struct svp_acl_mdl_dataset svp_acl_mdl_dataset;
typedef struct svp_acl_data_buffer svp_acl_data_buffer;
typedef void* svp_acl_rt_stream;

svp_acl_error svp_acl_init(const char* config_path);
svp_acl_error svp_acl_finalize(void);

/* Device binding is per thread and counted: each set is undone by one reset. */
svp_acl_error svp_acl_rt_set_device(int32_t device_id);
svp_acl_error svp_acl_rt_reset_device(int32_t device_id);
svp_acl_error svp_acl_rt_get_device(int32_t* device_id);
svp_acl_error svp_acl_rt_get_run_mode(svp_acl_rt_run_mode* run_mode);

svp_acl_error svp_acl_rt_malloc(void** dev_ptr, size_t size, svp_acl_rt_mem_malloc_policy policy);
svp_acl_error svp_acl_rt_malloc_cached(void** dev_ptr, size_t size, svp_acl_rt_mem_malloc_policy policy);
svp_acl_error svp_acl_rt_mem_flush(void* dev_ptr, size_t size);
svp_acl_error svp_acl_rt_free(void* dev_ptr);

svp_acl_error svp_acl_mdl_load_from_mem(const void* model, size_t model_size, uint32_t* model_id);
svp_acl_error svp_acl_mdl_unload(uint32_t model_id);

svp_acl_mdl_desc* svp_acl_mdl_create_desc(void);
svp_acl_error svp_acl_mdl_destroy_desc(svp_acl_mdl_desc* desc);
svp_acl_error svp_acl_mdl_get_desc(svp_acl_mdl_desc* desc, uint32_t model_id);
size_t svp_acl_mdl_get_num_inputs(const svp_acl_mdl_desc* desc);
size_t svp_acl_mdl_get_num_outputs(const svp_acl_mdl_desc* desc);
size_t svp_acl_mdl_get_input_size_by_index(const svp_acl_mdl_desc* desc, size_t index);
size_t svp_acl_mdl_get_output_size_by_index(const svp_acl_mdl_desc* desc, size_t index);
size_t svp_acl_mdl_get_input_default_stride(const svp_acl_mdl_desc* desc, size_t index);
size_t svp_acl_mdl_get_output_default_stride(const svp_acl_mdl_desc* desc, size_t index);
svp_acl_data_type svp_acl_mdl_get_input_data_type(const svp_acl_mdl_desc* desc, size_t index);
svp_acl_data_type svp_acl_mdl_get_output_data_type(const svp_acl_mdl_desc* desc, size_t index);
svp_acl_error svp_acl_mdl_get_input_dims(const svp_acl_mdl_desc* desc, size_t index, svp_acl_mdl_io_dims* dims);
svp_acl_error svp_acl_mdl_get_output_dims(const svp_acl_mdl_desc* desc, size_t index, svp_acl_mdl_io_dims* dims);
const char* svp_acl_mdl_get_input_name_by_index(const svp_acl_mdl_desc* desc, size_t index);
const char* svp_acl_mdl_get_output_name_by_index(const svp_acl_mdl_desc* desc, size_t index);
svp_acl_error svp_acl_mdl_get_input_index_by_name(const svp_acl_mdl_desc* desc, const char* name, size_t* index);
svp_acl_error svp_acl_mdl_get_output_index_by_name(const svp_acl_mdl_desc* desc, const char* name, size_t* index);
/* SVP_ACL_ERROR_NO_AIPP_INFO when the model declares no input format. */
svp_acl_error svp_acl_mdl_get_first_aipp_info(uint32_t model_id, size_t index, svp_acl_mdl_aipp_info* info);

svp_acl_mdl_dataset* svp_acl_mdl_create_dataset(void);
svp_acl_error svp_acl_mdl_destroy_dataset(const svp_acl_mdl_dataset* dataset);
svp_acl_error svp_acl_mdl_add_dataset_buffer(svp_acl_mdl_dataset* dataset, svp_acl_data_buffer* buffer);
size_t svp_acl_mdl_get_dataset_num_buffers(const svp_acl_mdl_dataset* dataset);
svp_acl_data_buffer* svp_acl_mdl_get_dataset_buffer(const svp_acl_mdl_dataset* dataset, size_t index);

/* A data buffer describes memory; it never owns it. */
svp_acl_data_buffer* svp_acl_create_data_buffer(void* data, size_t size, size_t stride);
svp_acl_error svp_acl_destroy_data_buffer(const svp_acl_data_buffer* buffer);
svp_acl_error svp_acl_update_data_buffer(svp_acl_data_buffer* buffer, void* data, size_t size, size_t stride);
void* svp_acl_get_data_buffer_addr(const svp_acl_data_buffer* buffer);
size_t svp_acl_get_data_buffer_size(const svp_acl_data_buffer* buffer);
size_t svp_acl_get_data_buffer_stride(const svp_acl_data_buffer* buffer);

/* Synchronous: every output buffer holds the result when it returns. */
svp_acl_error svp_acl_mdl_execute(uint32_t model_id, const svp_acl_mdl_dataset* input, svp_acl_mdl_dataset* output);
/* Runs at once as well; the stream (null: the default) has nothing to wait for. */
svp_acl_error svp_acl_mdl_execute_async(uint32_t model_id, const svp_acl_mdl_dataset* input,
                                        svp_acl_mdl_dataset* output, svp_acl_rt_stream stream);
svp_acl_error svp_acl_rt_synchronize_stream(svp_acl_rt_stream stream);

#ifdef __cplusplus
}
#endif

#endif /* SVP_ACL_H */
