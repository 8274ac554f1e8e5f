/*
 * What the two NPU runtime stand-ins share: tensor data types and the
 * limits of a tensor description.
 */
#ifndef NPU_COMMON_H
#define NPU_COMMON_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    NPU_DT_UNDEFINED = -1,
    NPU_DT_FLOAT = 0,
    NPU_DT_FLOAT16 = 1,
    NPU_DT_INT8 = 2,
    NPU_DT_INT32 = 3,
    NPU_DT_UINT8 = 4,
    NPU_DT_INT16 = 6,
    NPU_DT_UINT16 = 7,
    NPU_DT_UINT32 = 8,
    NPU_DT_INT64 = 9
} npu_data_type;

#define NPU_MAX_DIM_CNT 8
#define NPU_MAX_TENSOR_NAME_LEN 128

#ifdef __cplusplus
}
#endif

#endif /* NPU_COMMON_H */
