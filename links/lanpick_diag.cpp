// Diagnostic run of the LAN address choice: the chosen address and the candidate list.
#include <cstdio>

#include "foundation/logsetup.h"
#include "links/lanpick.h"

int main() {
  using namespace qbl;
  logsetup::get("").set_level(logsetup::Level::DEBUG);
  logsetup::add_handler([](const logsetup::Record &r) {
    std::fprintf(stderr, "%s %s: %s\n", logsetup::level_name(r.level), r.logger.c_str(),
                 r.message.c_str());
  });
  const auto &log = logsetup::get("qbl.lanpick");
  const std::string ip = lanpick::lan_ip();
  log.info("选中：%s", ip.empty() ? "（没找到）" : ip.c_str());
  log.text(logsetup::Level::INFO, lanpick::candidates_json(lanpick::candidates()));
  return 0;
}
