// Capture of the writer window: PrintWindow into a bitmap (the screen when that gives nothing
// usable), the frame hash, the JPEG frames and the capture self-test.
#include "docmirror/windowgrab_internal.h"

#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "platform/gdi/gdi.h"
#include "support/digest.h"
#include "support/imagecodec.h"
#include "support/thread.h"

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace qbl::windowgrab {
namespace {

// Turns the writer window into an RGB image, hashes it, and encodes a JPEG only when the hash
// differs from the one the caller already holds. A frame passes from window lookup through grab,
// which tries a time-limited PrintWindow and then the screen, to frame_jpeg, which hashes, scales
// and encodes. Frames are taken one at a time under a shared lock, while the self-test uses the
// same grab without that lock. A process-wide count of abandoned captures makes later PrintWindow
// attempts fail as Busy until the window returns.
const logsetup::Logger &log() {
  static const logsetup::Logger &l = logsetup::get("qbl.mirror");
  return l;
}

constexpr const char *NO_WINDOW = "没有找到 WPS 文字窗口。请先打开 WPS 文字并打开一个文档。";
constexpr const char *MINIMIZED =
    "WPS 文字窗口被最小化了，请把它还原（可以放到副屏或后面，不用挡着你）。";
constexpr const char *NOTHING = "抓取窗口画面失败。";
constexpr const char *PROBE_NO_WINDOW = "未找到 WPS 文字窗口";
constexpr const char *PROBE_FAILED = "抓图失败（可能被最小化或显卡渲染不兼容）";

std::mutex &frame_lock() {
  static std::mutex m;
  return m;
}
std::atomic<double> capture_wait{CAPTURE_WAIT};
// Captures given up on that are still waiting for their window.
std::atomic<int> stuck{0};

[[noreturn]] void not_answering() {
  throw userfaults::Busy("WPS 文字没有响应，暂时抓不到画面", "确认 WPS 没有弹出对话框，稍后再试",
                         "busy");
}

// One release step, tried a second time when it fails: a handle left behind is lost for good.
void release(const char *what, const std::function<void()> &step) {
  for (int attempt = 0; attempt < 2; ++attempt)
    try {
      step();
      return;
    } catch (...) {
      log().debug("%s", what);
    }
}

// The matrix borrows the image's pixels without copying, so the image must outlive it and callers
// may only read through it. Rows must be packed at exactly width * 3 bytes.
cv::Mat rgb_view(const Image &img) {
  return cv::Mat(img.height, img.width, CV_8UC3, const_cast<std::uint8_t *>(img.rgb.data()));
}

cv::Mat grey(const Image &img) {
  cv::Mat g;
  cv::cvtColor(rgb_view(img), g, cv::COLOR_RGB2GRAY);
  return g;
}

// Both limits apply: 16384 x 4096 is exactly 1 << 26 pixels and passes, while 16384 x 16384 meets
// the side limit but fails on area.
bool within_bounds(int width, int height) {
  return width <= MAX_CAPTURE_SIDE && height <= MAX_CAPTURE_SIDE &&
         static_cast<long long>(width) * height <= MAX_CAPTURE_PIXELS;
}

// PrintWindow waits for the window's thread; it runs beside the caller, who waits only so long,
// so no lock is held for as long as a hung window takes. An abandoned capture still releases
// its own GDI objects when the window comes back.
std::optional<Image> print_time_boxed(win::HWND hwnd, int width, int height) {
  // While an abandoned capture is still blocked, new ones are refused at once; otherwise each poll
  // of a hung window could leave another thread waiting.
  if (stuck.load() > 0 || win::IsHungAppWindow(hwnd))
    not_answering();
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, abandoned = false;
    std::optional<Image> image;
  };
  // Owned jointly by caller and thread, because the thread may finish long after the caller has
  // thrown and its stack frame is gone.
  auto shared = std::make_shared<Shared>();
  thread::spawn_daemon("frame-grab", [shared, hwnd, width, height] {
    auto img = _print_window(hwnd, width, height);
    std::lock_guard lock(shared->mu);
    shared->image = std::move(img);
    shared->done = true;
    // The abandoned flag and the count change under the same mutex on both sides, so each
    // increment is matched by one decrement when the late capture ends.
    if (shared->abandoned)
      --stuck;
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  auto wait = std::chrono::duration<double>(capture_wait.load());
  if (!shared->cv.wait_for(lock, wait, [&] { return shared->done; })) {
    shared->abandoned = true;
    ++stuck;
    not_answering();
  }
  return std::move(shared->image);
}

MirrorFrame failed(std::optional<WindowState> state, const char *text) {
  MirrorFrame f;
  f.state = std::move(state);
  f.error = text;
  return f;
}

} // namespace

// Failures in the capture calls are logged and become an empty result, as does a PrintWindow that
// returns zero; grab then falls back to the screen.
std::optional<Image> _print_window(win::HWND hwnd, int width, int height) {
  gdi::HDC window_dc = 0, mem_dc = 0;
  gdi::HBITMAP bitmap = 0, previous = 0;
  bool selected = false;
  std::optional<Image> out;
  try {
    window_dc = gdi::GetWindowDC(hwnd);
    mem_dc = gdi::CreateCompatibleDC(window_dc);
    bitmap = gdi::CreateCompatibleBitmap(window_dc, width, height);
    previous = gdi::SelectObject(mem_dc, bitmap);
    selected = true;
    if (gdi::PrintWindow(hwnd, mem_dc, PW_RENDERFULLCONTENT) != 0) {
      gdi::BITMAP info = gdi::GetBitmapInfo(bitmap);
      std::vector<std::uint8_t> bits = gdi::GetBitmapBits(bitmap);
      const size_t row = static_cast<size_t>(info.bmWidth) * 4;
      // The size check comes before the copy loop, which reads four bytes for each pixel. The
      // throw lands in the catch below, so cleanup still runs.
      if (info.bmBitsPixel != 32 || info.bmWidth <= 0 || info.bmHeight <= 0 ||
          bits.size() < row * info.bmHeight)
        throw errors::BadValueError("bitmap bits are not 32 bits a pixel");
      Image img{info.bmWidth, info.bmHeight, {}};
      img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
      for (size_t i = 0, n = static_cast<size_t>(img.width) * img.height; i < n; ++i) {
        // The bitmap stores blue, green, red and a fourth unused byte; the swap gives RGB and
        // drops the fourth.
        img.rgb[3 * i] = bits[4 * i + 2];
        img.rgb[3 * i + 1] = bits[4 * i + 1];
        img.rgb[3 * i + 2] = bits[4 * i];
      }
      out = std::move(img);
    }
  } catch (...) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "PrintWindow 抓图失败");
    out.reset();
  }
  // Bitmap, memory DC, window DC, each only if made. A bitmap that could not be taken out of
  // its DC is deleted again once the DC is gone, so a failure midway leaves nothing behind.
  bool bitmap_left = false;
  if (bitmap)
    release("释放 GDI 对象失败", [&] {
      // Set before the calls that may throw, so it stays true if either fails. The old bitmap goes
      // back first because GDI does not delete one still selected into a DC.
      bitmap_left = true;
      if (selected)
        gdi::SelectObject(mem_dc, previous);
      gdi::DeleteObject(bitmap);
      bitmap_left = false;
    });
  if (mem_dc)
    release("释放 GDI 对象失败", [&] { gdi::DeleteDC(mem_dc); });
  if (bitmap_left)
    release("释放 GDI 对象失败", [&] { gdi::DeleteObject(bitmap); });
  if (window_dc)
    release("ReleaseDC 失败", [&] { gdi::ReleaseDC(hwnd, window_dc); });
  return out;
}

// Averages the picture into 16 x 16 cells and calls it black when the brightest cell is below 12
// of 255. Stray bright pixels therefore do not count: at 1600 x 1600 a cell covers 10000 pixels,
// so one white pixel adds about 0.03, while 500 give 12.75 and pass.
bool _looks_black(const Image &img) {
  if (img.width <= 0 || img.height <= 0)
    return true;
  cv::Mat small;
  cv::resize(grey(img), small, cv::Size(16, 16), 0, 0, cv::INTER_AREA);
  double hi = 0;
  cv::minMaxLoc(small, nullptr, &hi);
  return hi < 12;
}

// Digests 48 x 48 = 2304 grey bytes taken before JPEG scaling, so max_width and quality do not
// affect the hash.
std::string _frame_hash(const Image &img) {
  cv::Mat small;
  cv::resize(grey(img), small, cv::Size(48, 48), 0, 0, cv::INTER_LINEAR);
  small = small.clone(); // continuous rows
  return digest::md5_hex(
      std::string_view(reinterpret_cast<const char *>(small.data), small.total()));
}

// Integer arithmetic keeps ties exact. 1920 x 1080 at 1400 gives 787 remainder 960, a tie with an
// odd quotient, so 788; 4 x 5 at 2 gives 2.5, which stays 2. The width must not be zero.
int _scaled_height(int width, int height, int max_width) {
  const long long num = static_cast<long long>(height) * max_width;
  long long q = num / width, r = num % width;
  if (2 * r > width || (2 * r == width && q % 2 == 1))
    ++q;
  return static_cast<int>(std::max(1ll, q));
}

// Both parts empty means no window; a state without an image means the window was found but not
// captured. Busy from the timed capture passes through without trying the screen.
std::pair<std::optional<Image>, std::optional<WindowState>> grab(std::optional<win::HWND> hwnd,
                                                                 std::optional<win::HWND> prefer) {
  if (!hwnd || *hwnd == 0)
    hwnd = find_writer_window(prefer);
  if (!hwnd)
    return {std::nullopt, std::nullopt};
  WindowState st = window_state(*hwnd);
  if (st.minimized || st.width <= 0 || st.height <= 0)
    return {std::nullopt, st};
  if (!within_bounds(st.width, st.height)) {
    log().debug("窗口尺寸 %dx%d 超出抓图上限", st.width, st.height);
    return {std::nullopt, st};
  }
  std::optional<Image> img = print_time_boxed(*hwnd, st.width, st.height);
  if (!img || _looks_black(*img)) {
    // Dropped first so that a black picture is not returned when the screen grab throws. The
    // screen copy shows whatever covers that rectangle.
    img.reset();
    try {
      img = win::screen::grab(st.left, st.top, st.left + st.width, st.top + st.height);
    } catch (...) {
      log().exception(logsetup::Level::DEBUG, std::current_exception(), "屏幕截图回退也失败");
    }
  }
  return {std::move(img), st};
}

MirrorFrame frame_jpeg(int max_width, int quality, std::optional<std::string> since,
                       std::optional<win::HWND> prefer) {
  std::lock_guard lock(frame_lock());
  auto hwnd = find_writer_window(prefer);
  if (!hwnd)
    return failed(std::nullopt, NO_WINDOW);
  auto [img, st] = grab(hwnd);
  if (!img)
    return failed(st, st && st->minimized ? MINIMIZED : NOTHING);
  MirrorFrame f;
  f.ok = true;
  f.hash = _frame_hash(*img);
  f.state = st;
  // An empty since counts as none, so the caller gets a full frame. An unchanged answer carries
  // hash and state but no data or shot size.
  if (since && !since->empty() && *since == *f.hash) {
    f.changed = false;
    return f;
  }
  f.changed = true;
  cv::Mat bgr;
  cv::cvtColor(rgb_view(*img), bgr, cv::COLOR_RGB2BGR);
  // Only shrinks; a max_width of zero or less keeps the captured size.
  if (max_width > 0 && bgr.cols > max_width) {
    cv::Mat scaled;
    cv::resize(bgr, scaled, cv::Size(max_width, _scaled_height(bgr.cols, bgr.rows, max_width)), 0,
               0, cv::INTER_LANCZOS4);
    bgr = scaled;
  }
  std::vector<unsigned char> jpeg;
  if (!imagecodec::encode_jpeg(bgr, jpeg, quality, false))
    throw errors::BadValueError("JPEG encoding failed");
  f.data = std::make_shared<const std::string>(jpeg.begin(), jpeg.end());
  // These are the dimensions of the JPEG after scaling, which may be smaller than the window in
  // state.
  f.shot_width = bgr.cols;
  f.shot_height = bgr.rows;
  return f;
}

// The timing starts after the window lookup and includes any screen fallback. A Busy from grab
// leaves as an exception, not as a reason.
CaptureProbe probe() {
  CaptureProbe p;
  auto hwnd = find_writer_window();
  if (!hwnd) {
    p.reason = PROBE_NO_WINDOW;
    return p;
  }
  const auto start = std::chrono::steady_clock::now();
  auto [img, st] = grab(hwnd);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  p.ok = img.has_value();
  p.hwnd = hwnd;
  p.state = st;
  p.grab_ms = static_cast<long>(std::nearbyint(took.count() * 1000));
  p.reason = p.ok ? "" : PROBE_FAILED;
  return p;
}

// A wait already running keeps the value it read when it began.
void _set_capture_wait(double seconds) { capture_wait = seconds < 0 ? CAPTURE_WAIT : seconds; }

} // namespace qbl::windowgrab
