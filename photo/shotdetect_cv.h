#pragma once
// The C interface of detection's OpenCV module, which shotdetect opens on first use. Plain C
// types only, so no exception or library type crosses the boundary.
#include <cstddef>

extern "C" {

// Bumped whenever a signature below changes.
#define QBL_SHOTDETECT_CV_ABI 1

// A block of ink in working-array pixels; right and bottom exclusive.
struct QblInkBox {
  int x0, y0, x1, y1;
};
typedef void (*QblInkSink)(void *ctx, QblInkBox box);

int qbl_shotdetect_cv_abi(void);

// Finds the blocks of writing in an 8-bit grey page (rows x cols, row stride `step` bytes),
// worked on a copy whose longer edge is at most max_edge. Writes the working size and hands
// every kept block to sink in label order. Returns 0, or -1 with a message in err.
int qbl_shotdetect_find_ink(const unsigned char *gray, int rows, int cols, size_t step,
                            int max_edge, int *work_w, int *work_h, QblInkSink sink, void *ctx,
                            char *err, size_t err_len);
}
