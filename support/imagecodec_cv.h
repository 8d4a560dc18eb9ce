#pragma once
// The C interface of OpenCV's codec library as imagecodec opens it on first use. Plain C types
// only, so no exception or library type crosses the boundary.
#include <cstddef>

extern "C" {

// Bumped whenever a signature below changes.
#define QBL_IMAGECODEC_CV_ABI 1

// Receives the decoded pixels: rows x cols of an OpenCV type, row stride `step` bytes.
typedef void (*QblPixelSink)(void *ctx, int rows, int cols, int type, const unsigned char *data,
                             size_t step);

int qbl_imagecodec_cv_abi(void);

// Decodes a file as OpenCV reads it, as 8-bit BGR when bgr is non-zero, else as stored, and
// hands the pixels to sink. Returns 0, or -1 when the file cannot be read.
int qbl_imagecodec_cv_decode(const unsigned char *data, size_t size, int bgr, QblPixelSink sink,
                             void *ctx);
}
