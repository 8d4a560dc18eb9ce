// Photo pipeline: the scan and the formula detection on camera-sized photos (time, the page
// faults of each scan, and the extra memory one run needs at its peak), and the recognition of
// 40 regions with a stub engine that takes 100 ms per region, one at a time against four at a
// time.
#include "photo/imageprep.h"
#include "photo/imageprep_internal.h"
#include "photo/shotdetect.h"
#include "photo/tests/photo_fixtures.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace ip = qbl::imageprep;
namespace sd = qbl::shotdetect;

namespace {

const cv::Mat &page(int megapixels) {
  static std::map<int, cv::Mat> pages;
  auto it = pages.find(megapixels);
  if (it != pages.end())
    return it->second;
  cv::Size size = megapixels == 12 ? cv::Size(4000, 3000) : cv::Size(8000, 6000);
  std::vector<std::pair<std::string, cv::Point2d>> lines;
  for (int i = 0; i < 8; ++i)
    lines.push_back(
        {"x_" + std::to_string(i) + " = (a + b)^2 / 2c", {0.08 + 0.4 * (i % 2), 0.08 + 0.11 * i}});
  return pages[megapixels] = qbl::photo_fixtures::page_photo(size.width, size.height, lines).image;
}

long kib_field(const char *name) {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == name) {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// Extra resident memory at the peak of one run of op, measured in a child process so that the
// benchmark's own allocations do not mix in.
double peak_mib(const std::function<void()> &op) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0); // free heap pages the parent left resident would hide new allocations
    long before = kib_field("VmRSS:");
    op();
    long delta = kib_field("VmHWM:") - before;
    ssize_t n = write(fds[1], &delta, sizeof delta);
    _exit(n == sizeof delta ? 0 : 1);
  }
  close(fds[1]);
  long delta = -1;
  if (read(fds[0], &delta, sizeof delta) != sizeof delta)
    delta = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return delta / 1024.0;
}

// Minor page faults of this process so far: each fresh image past the allocator's mmap
// threshold (32 MiB at most) comes from the kernel again and faults in page by page.
long minor_faults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// Runs op for the state's iterations and counts the page faults each took. One call first, so
// that the heap holds what every later call reuses and only what each call has anew is counted.
template <typename Op> void timed_scans(benchmark::State &state, Op op) {
  op();
  const long before = minor_faults();
  for (auto _ : state)
    benchmark::DoNotOptimize(op());
  state.counters["faults"] = benchmark::Counter(static_cast<double>(minor_faults() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_Scan(benchmark::State &state) {
  const cv::Mat &img = page(static_cast<int>(state.range(0)));
  timed_scans(state, [&] { return ip::scan_bw(img); });
  state.counters["peak_MiB"] = peak_mib([&] { ip::scan_bw(img); });
}

// The scan's steps written directly against OpenCV, for comparison: area reduction to the same
// working size, the elliptical closing, the median, the linear enlargement, the division by the
// background and the tone levels. The full-size steps between them write into images kept from
// the last call, as a caller scanning many photos would keep them, so that only the result is
// new on each call, as with scan_bw.
struct Direct {
  cv::Mat gray, small, bg, full, norm;
};

cv::Mat scan_direct(const cv::Mat &img, Direct &d) {
  cv::cvtColor(img, d.gray, cv::COLOR_BGR2GRAY);
  const cv::Size work =
      ip::detail::_working_size(d.gray.cols, d.gray.rows, ip::detail::BACKGROUND_MAX_SIDE);
  cv::resize(d.gray, d.small, work, 0, 0, cv::INTER_AREA);
  const int k = ip::detail::_kernel_size(work.width, work.height);
  cv::morphologyEx(d.small, d.bg, cv::MORPH_CLOSE,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k)));
  cv::medianBlur(d.bg, d.bg, 5);
  cv::resize(d.bg, d.full, d.gray.size(), 0, 0, cv::INTER_LINEAR);
  cv::divide(d.gray, d.full, d.norm, 255);
  const double f = 255.0 / (ip::BW_WHITE - ip::BW_BLACK);
  cv::Mat out;
  d.norm.convertTo(out, CV_8U, f, -ip::BW_BLACK * f);
  return out;
}

// One thread for the three below, so that the comparison is of the steps and not of OpenCV's
// threads.
void BM_ScanOneThread(benchmark::State &state) {
  const cv::Mat &img = page(static_cast<int>(state.range(0)));
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  timed_scans(state, [&] { return ip::scan_bw(img); });
  cv::setNumThreads(threads);
}

void BM_ScanOpenCvDirect(benchmark::State &state) {
  const cv::Mat &img = page(static_cast<int>(state.range(0)));
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  Direct kept;
  timed_scans(state, [&] { return scan_direct(img, kept); });
  cv::setNumThreads(threads);
}

// The same with every image new on each call: what the page faults of fresh full-size images
// cost. At 48 MP each is mapped anew; at 12 MP that depends on what the process freed before,
// which moves glibc's mmap threshold.
void BM_ScanOpenCvDirectFresh(benchmark::State &state) {
  const cv::Mat &img = page(static_cast<int>(state.range(0)));
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  timed_scans(state, [&] {
    Direct fresh;
    return scan_direct(img, fresh);
  });
  cv::setNumThreads(threads);
}

void BM_Detect(benchmark::State &state) {
  ip::Photo photo{page(static_cast<int>(state.range(0))), 1};
  size_t found = 0;
  for (auto _ : state)
    found = sd::detect(photo).size();
  state.counters["boxes"] = static_cast<double>(found);
  state.counters["peak_MiB"] = peak_mib([&] { sd::detect(photo); });
}

void BM_RecognizeBoxes(benchmark::State &state) {
  ip::Photo photo{page(12), 1};
  std::vector<sd::NormBox> boxes;
  for (int i = 0; i < 40; ++i)
    boxes.push_back({(i % 5) * 0.2, (i / 5) * 0.125, (i % 5) * 0.2 + 0.18, (i / 5) * 0.125 + 0.1});
  auto stub = [](const cv::Mat &) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return nlohmann::ordered_json{{"latex", "x"}, {"engine", "official"}, {"note", ""}};
  };
  for (auto _ : state)
    benchmark::DoNotOptimize(
        sd::recognize_boxes(photo, boxes, stub, static_cast<int>(state.range(0))));
}

} // namespace

BENCHMARK(BM_Scan)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanOneThread)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanOpenCvDirect)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanOpenCvDirectFresh)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Detect)->Arg(12)->Arg(48)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RecognizeBoxes)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

BENCHMARK_MAIN();
