// Background warm-ups after the server is ready: the writer's scratch document and the local
// recognition engine, so the first formula is not the slow one.
#include "app/appcore.h"
#include "app/docwatch.h"

#include "foundation/logsetup.h"
#include "office/docpaste.h"
#include "office/staqueue.h"
#include "office/suiteprobe.h"
#include "platform/com/com.h"
#include "recognition/glyphserver.h"
#include "recognition/recognizer.h"
#include "support/errors.h"
#include "support/thread.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace qbl::appcore {
namespace {

auto &log() { return logsetup::get("qbl.app"); }

constexpr double COM_WARM_WAITS[] = {6, 25, 90};
constexpr double MODEL_WARM_WAIT = 2;

// Sleeps on the clock, or on the real one until the exit asks the warm-ups to end; whether it
// asked.
bool rest(clock::Clock &clock, double seconds, thread::Event *stop) {
  if (stop && &clock == &clock::real())
    return stop->wait(seconds);
  clock.sleep(seconds);
  return stop && stop->is_set();
}

// The two threads of this run and what tells them to end.
struct Warmups {
  std::mutex mu;
  std::shared_ptr<thread::Event> stop;
  std::shared_ptr<thread::Daemon> com, model;
};
Warmups &warmups() {
  static auto *w = new Warmups();
  return *w;
}

} // namespace

bool _warm_com() {
  com::Object app;
  for (auto prog_id : suiteprobe::WPS.writer_prog_ids) {
    try {
      app = com::GetActiveObject(prog_id);
      break;
    } catch (const errors::ComError &) {
      // Not registered or not running: the next prog id.
    }
  }
  if (!app)
    return false;
  docpaste::prepare_scratch(app);
  return true;
}

void _warm_later(clock::Clock &clock, std::function<bool()> attempt, thread::Event *stop) {
  if (!attempt)
    attempt = _warm_com;
  for (double wait : COM_WARM_WAITS) {
    if (rest(clock, wait, stop))
      return;
    // The scratch document opens after the folder's documents: opened first, it would be the
    // only document of a writer that has not shown its window yet.
    docwatch::wait_started(staqueue::DEFAULT_CALL_TIMEOUT);
    if (stop && stop->is_set())
      return;
    try {
      if (staqueue::com_call(staqueue::named("_warm_com", attempt))) {
        log().info("COM 预热完成");
        return;
      }
      log().debug("COM 预热：WPS 文字还没开，稍后再试");
    } catch (...) {
      if (stop && stop->is_set())
        return; // the worker let go of it for the exit
      log().exception(logsetup::Level::DEBUG, std::current_exception(),
                      "COM 预热失败（不影响使用）");
    }
  }
}

void _warm_recognizer(clock::Clock &clock, std::function<void()> gpu_probe,
                      std::function<void()> warm_up, thread::Event *stop) {
  if (rest(clock, MODEL_WARM_WAIT, stop))
    return;
  // Probed now so later status questions find the list cached.
  if (gpu_probe)
    gpu_probe();
  else
    glyphserver::gpu_devices();
  if (stop && stop->is_set())
    return;
  (warm_up ? warm_up : recognizer::warm_up)();
}

void start_warmups() {
  Warmups &w = warmups();
  std::lock_guard lock(w.mu);
  if (w.stop)
    return;
  w.stop = std::make_shared<thread::Event>();
  w.com = thread::Daemon::start("warm-com",
                                [stop = w.stop] { _warm_later(clock::real(), {}, stop.get()); });
  w.model = thread::Daemon::start(
      "warm-model", [stop = w.stop] { _warm_recognizer(clock::real(), {}, {}, stop.get()); });
}

void stop_warmups() {
  Warmups &w = warmups();
  std::lock_guard lock(w.mu);
  if (w.stop)
    w.stop->set();
}

bool join_warmups(double seconds) {
  std::shared_ptr<thread::Daemon> com, model;
  {
    Warmups &w = warmups();
    std::lock_guard lock(w.mu);
    com = w.com;
    model = w.model;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const auto left = [&] {
    return std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
  };
  const bool com_ended = !com || com->join(left());
  const bool model_ended = !model || model->join(left());
  return com_ended && model_ended;
}

} // namespace qbl::appcore
