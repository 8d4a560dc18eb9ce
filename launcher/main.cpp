// The Quorbel program. For now it sets up the log and ends; the start-up of the application
// core comes with the core.
#include "foundation/logsetup.h"
#include "support/qbl_paths.h"

int main() {
  qbl::logsetup::setup(qbl::qbl_paths::log_dir());
  qbl::logsetup::capture_stdio();
  return 0;
}
