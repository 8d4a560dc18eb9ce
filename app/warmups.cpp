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

namespace qbl::appcore {
namespace {

auto &log() { return logsetup::get("qbl.app"); }

constexpr double COM_WARM_WAITS[] = {6, 25, 90};
constexpr double MODEL_WARM_WAIT = 2;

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

void _warm_later(clock::Clock &clock, std::function<bool()> attempt) {
  if (!attempt)
    attempt = _warm_com;
  for (double wait : COM_WARM_WAITS) {
    clock.sleep(wait);
    // The scratch document opens after the folder's documents: opened first, it would be the
    // only document of a writer that has not shown its window yet.
    docwatch::wait_started(staqueue::DEFAULT_CALL_TIMEOUT);
    try {
      if (staqueue::com_call(staqueue::named("_warm_com", attempt))) {
        log().info("COM 预热完成");
        return;
      }
      log().debug("COM 预热：WPS 文字还没开，稍后再试");
    } catch (...) {
      log().exception(logsetup::Level::DEBUG, std::current_exception(),
                      "COM 预热失败（不影响使用）");
    }
  }
}

void _warm_recognizer(clock::Clock &clock, std::function<void()> gpu_probe,
                      std::function<void()> warm_up) {
  clock.sleep(MODEL_WARM_WAIT);
  // Probed now so later status questions find the list cached.
  if (gpu_probe)
    gpu_probe();
  else
    glyphserver::gpu_devices();
  (warm_up ? warm_up : recognizer::warm_up)();
}

void start_warmups() {
  thread::spawn_daemon("warm-com", [] { _warm_later(); });
  thread::spawn_daemon("warm-model", [] { _warm_recognizer(); });
}

} // namespace qbl::appcore
