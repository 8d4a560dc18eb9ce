// Diagnostic run of the USB link: finds adb, lists the devices (serials masked) and maps each
// ready one to the given local port (8000 without an argument).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/logsetup.h"
#include "links/cabletether.h"

int main(int argc, char **argv) {
  using namespace qbl;
  logsetup::get("").set_level(logsetup::Level::DEBUG);
  logsetup::add_handler([](const logsetup::Record &r) {
    std::fprintf(stderr, "%s %s: %s\n", logsetup::level_name(r.level), r.logger.c_str(),
                 r.message.c_str());
  });
  const auto &log = logsetup::get("qbl.usb");
  const int port = argc > 1 ? std::atoi(argv[1]) : 8000;
  const auto adb = cabletether::find_adb();
  log.info("adb: %s", adb ? adb->c_str() : "None");
  std::vector<cabletether::DeviceRecord> devices;
  std::string err = "no adb";
  if (adb)
    std::tie(devices, err) = cabletether::list_devices(*adb);
  std::string shown = "[";
  for (size_t i = 0; i < devices.size(); ++i)
    shown += std::string(i ? ", " : "") +
             "{serial: " + cabletether::mask_serial(devices[i].serial) +
             ", state: " + devices[i].state + ", model: " + devices[i].model + "}";
  shown += "]";
  log.info("devices: %s err: %s", shown.c_str(), err.c_str());
  for (const auto &d : devices) {
    if (d.state != "device")
      continue;
    auto [ok, msg] = cabletether::_reverse(*adb, d.serial, port);
    // adb names the device in its messages.
    for (size_t at; (at = msg.find(d.serial)) != std::string::npos;)
      msg.replace(at, d.serial.size(), cabletether::mask_serial(d.serial));
    log.info("%s reverse -> (%s, %s)", cabletether::mask_serial(d.serial).c_str(),
             ok ? "true" : "false", msg.c_str());
  }
  return 0;
}
