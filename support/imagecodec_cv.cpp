/*
 * Runs cv::imdecode on a file held in memory and lends the result to a callback.
 */
#include "support/imagecodec_cv.h"

#include <opencv2/imgcodecs.hpp>

extern "C" int qbl_imagecodec_cv_abi(void) { return QBL_IMAGECODEC_CV_ABI; }

extern "C" int qbl_imagecodec_cv_decode(const unsigned char *data, size_t size, int bgr,
                                        QblPixelSink sink, void *ctx) {
  try {
    const cv::Mat m = cv::imdecode(cv::_InputArray(data, static_cast<int>(size)),
                                   bgr ? cv::IMREAD_COLOR : cv::IMREAD_UNCHANGED);
    if (m.empty())
      return -1;
    // The pixels are m's and go with it on return, so sink must copy what it keeps.
    sink(ctx, m.rows, m.cols, m.type(), m.data, m.step);
    return 0;
  } catch (...) {
    return -1;
  }
}
