/*
 * Host stand-in of the ACL runtime (the acl, aclrt and aclmdl functions):
 * init, device binding, runtime memory, model load from a file into memory
 * the caller allocates, model descriptions, datasets and data buffers,
 * synchronous execution. Models are our own container (see docs/npu.md).
 */
#ifndef ACL_H
#define ACL_H

#include <stddef.h>
#include <stdint.h>

#include "npu_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int aclError;

/* Status codes. */
#define ACL_SUCCESS 0
#define ACL_ERROR_INVALID_PARAM 145000
#define ACL_ERROR_UNINITIALIZE 145001
#define ACL_ERROR_REPEAT_INITIALIZE 145002
#define ACL_ERROR_INVALID_FILE 145003
#define ACL_ERROR_INVALID_MODEL_ID 145008
#define ACL_ERROR_DEVICE_NOT_SET 145010
#define ACL_ERROR_NOT_FOUND 145012
#define ACL_ERROR_BAD_ADDR 145013     /* a buffer outside every live memory block */
#define ACL_ERROR_RUN_FAILED 145014   /* the model's output differs from its description */
#define ACL_ERROR_NO_AIPP_INFO 145015 /* the model has no input-format stage */
#define ACL_ERROR_BAD_ALLOC 245000
#define ACL_ERROR_UNKNOWN_MEMORY 245001 /* free of memory this runtime did not allocate */

/* Input formats of the first input-format stage. */
#define ACL_AIPP_YUV420SP_U8 1
#define ACL_AIPP_RGB888_U8 3
#define ACL_AIPP_XRGB8888_U8 7

typedef enum {
    ACL_DEVICE = 0,
    ACL_HOST = 1
} aclrtRunMode;

typedef enum {
    ACL_MEM_MALLOC_HUGE_FIRST = 0,
    ACL_MEM_MALLOC_HUGE_ONLY = 1,
    ACL_MEM_MALLOC_NORMAL_ONLY = 2
} aclrtMemMallocPolicy;

typedef npu_data_type aclDataType;

#define ACL_MAX_DIM_CNT NPU_MAX_DIM_CNT
#define ACL_MAX_TENSOR_NAME_LEN NPU_MAX_TENSOR_NAME_LEN

typedef struct {
    char name[ACL_MAX_TENSOR_NAME_LEN];
    size_t dimCount;
    int64_t dims[ACL_MAX_DIM_CNT];
} aclmdlIODims;

typedef struct {
    int32_t inputFormat; /* ACL_AIPP_ */
    int32_t srcImageSizeW;
    int32_t srcImageSizeH;
} aclmdlAippInfo;

typedef struct aclmdlDesc aclmdlDesc;
typedef struct aclmdlDataset aclmdlDataset;
typedef struct aclDataBuffer aclDataBuffer;
typedef void* aclrtStream;

aclError aclInit(const char* configPath);
aclError aclFinalize(void);

/* Device binding is per thread and counted: each set is undone by one reset. */
aclError aclrtSetDevice(int32_t deviceId);
aclError aclrtResetDevice(int32_t deviceId);
aclError aclrtGetDevice(int32_t* deviceId);
aclError aclrtGetRunMode(aclrtRunMode* runMode);

aclError aclrtMalloc(void** devPtr, size_t size, aclrtMemMallocPolicy policy);
aclError aclrtFree(void* devPtr);

/* Work and weight memory a model needs, from its file. */
aclError aclmdlQuerySize(const char* fileName, size_t* workSize, size_t* weightSize);
/* Loads the file; the work and weight memory (from aclrtMalloc, at least the
 * queried sizes) belong to the model until it is unloaded. */
aclError aclmdlLoadFromFileWithMem(const char* modelPath, uint32_t* modelId, void* workPtr, size_t workSize,
                                   void* weightPtr, size_t weightSize);
aclError aclmdlUnload(uint32_t modelId);

aclmdlDesc* aclmdlCreateDesc(void);
aclError aclmdlDestroyDesc(aclmdlDesc* modelDesc);
aclError aclmdlGetDesc(aclmdlDesc* modelDesc, uint32_t modelId);
size_t aclmdlGetNumInputs(const aclmdlDesc* modelDesc);
size_t aclmdlGetNumOutputs(const aclmdlDesc* modelDesc);
size_t aclmdlGetInputSizeByIndex(const aclmdlDesc* modelDesc, size_t index);
size_t aclmdlGetOutputSizeByIndex(const aclmdlDesc* modelDesc, size_t index);
aclDataType aclmdlGetInputDataType(const aclmdlDesc* modelDesc, size_t index);
aclDataType aclmdlGetOutputDataType(const aclmdlDesc* modelDesc, size_t index);
aclError aclmdlGetInputDims(const aclmdlDesc* modelDesc, size_t index, aclmdlIODims* dims);
aclError aclmdlGetOutputDims(const aclmdlDesc* modelDesc, size_t index, aclmdlIODims* dims);
const char* aclmdlGetInputNameByIndex(const aclmdlDesc* modelDesc, size_t index);
const char* aclmdlGetOutputNameByIndex(const aclmdlDesc* modelDesc, size_t index);
aclError aclmdlGetInputIndexByName(const aclmdlDesc* modelDesc, const char* name, size_t* index);
aclError aclmdlGetOutputIndexByName(const aclmdlDesc* modelDesc, const char* name, size_t* index);
/* ACL_ERROR_NO_AIPP_INFO when the model declares no input format. */
aclError aclmdlGetFirstAippInfo(uint32_t modelId, size_t index, aclmdlAippInfo* aippInfo);

aclmdlDataset* aclmdlCreateDataset(void);
aclError aclmdlDestroyDataset(const aclmdlDataset* dataset);
aclError aclmdlAddDatasetBuffer(aclmdlDataset* dataset, aclDataBuffer* dataBuffer);
size_t aclmdlGetDatasetNumBuffers(const aclmdlDataset* dataset);
aclDataBuffer* aclmdlGetDatasetBuffer(const aclmdlDataset* dataset, size_t index);

/* A data buffer describes memory; it never owns it. */
aclDataBuffer* aclCreateDataBuffer(void* data, size_t size);
aclError aclDestroyDataBuffer(const aclDataBuffer* dataBuffer);
aclError aclUpdateDataBuffer(aclDataBuffer* dataBuffer, void* data, size_t size);
void* aclGetDataBufferAddr(const aclDataBuffer* dataBuffer);
size_t aclGetDataBufferSizeV2(const aclDataBuffer* dataBuffer);

/* Synchronous: every output buffer holds the result when it returns. */
aclError aclmdlExecute(uint32_t modelId, const aclmdlDataset* input, aclmdlDataset* output);
aclError aclmdlExecuteAsync(uint32_t modelId, const aclmdlDataset* input, aclmdlDataset* output, aclrtStream stream);
aclError aclrtSynchronizeStream(aclrtStream stream);

#ifdef __cplusplus
}
#endif

#endif /* ACL_H */
