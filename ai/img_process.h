// Image operations of the AI engine on the SoC's engines: images in MMZ
// memory, frames in VB blocks, the letterbox of a camera frame into a model
// input and the mapping of boxes back, NV21 <-> BGR, region copies, grey,
// a gradient image and an image-complexity measure. Pixel work runs on IVE
// (DMA, colour conversion, add, Sobel, 16-to-8-bit, threshold, histogram)
// and VGS (scaling); the CPU only computes sizes and addresses.
//
// No state: every call works on the records it is given; temporaries are
// freed before it returns. Results are 0, -1, or an SDK status.
//
// The pieces, each with its header: img_process_memory (images, frames,
// the engine wait), img_process_letterbox, img_process_colour,
// img_process_analysis and img_process_unused (operations no caller uses).
// This header includes them all; a caller that needs one piece includes
// that piece's header.
#pragma once

#include "ai/img_process_analysis.h"
#include "ai/img_process_colour.h"
#include "ai/img_process_letterbox.h"
#include "ai/img_process_memory.h"
#include "ai/img_process_unused.h"
