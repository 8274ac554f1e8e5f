// What the tracker does with the locked target on the frame's BGR copy:
// the target's overlay (its box, and its plate text when a plate result is
// stored) and the crops of it handed to the plate thread. Internal to the
// tracker (ai_track.cpp); the post-processing thread runs both.
#pragma once

#include <opencv2/core.hpp>

#include "ss_mpi_svp.h"

// A crop of the target's box, clipped to the picture, onto the plate queue;
// nothing when the queue is full or absent (the tracker calls it on every
// fifth update of a target).
void track_plate_crop(const ot_svp_img* image, const cv::Rect_<float>& box);
// The locked target's box and, with plate_text, its plate text when a plate
// result is stored.
void track_draw_target(const ot_svp_img* image, const cv::Rect_<float>& box, bool plate_text);
