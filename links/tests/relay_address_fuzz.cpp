// Relay addresses come from the settings page or a hand-edited settings file: no text may crash
// the address operations, and a valid address always parses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "links/tunnelpeer.h"
#include "support/errors.h"
#include "support/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string address(reinterpret_cast<const char *>(data), size);
  using namespace qbl::tunnelpeer;
  // The masker reads any address without failing, and finds in one the relay takes its very room
  // and key.
  const HeldSecrets held = held_secrets(address);
  try {
    const auto [ok, reason] = validate_url(address);
    const auto target = parse_relay_url(address);
    if (ok != reason.empty())
      __builtin_trap();
    if (target && !ok)
      __builtin_trap();
    if (target && target->pc_key.empty())
      __builtin_trap();
    const auto holds = [](const std::vector<std::string> &all, const std::string &one) {
      return std::find(all.begin(), all.end(), one) != all.end();
    };
    if (target && (!holds(held.rooms, target->room) || !holds(held.pc_keys, target->pc_key)))
      __builtin_trap();
    // Nothing but a host and a port reaches the addresses made from it.
    if (target && !qbl::url::strict_host(target->host))
      __builtin_trap();
    // The shown address drops the key's own places (the fragment, the query's pc_key); a
    // parameter of another name that happens to hold the same text, or a path that spells
    // "&pc_key=", is the user's and stays.
    const std::string shown = public_url(address);
    const std::size_t q = shown.find('?');
    const std::string query = q == std::string::npos ? "" : shown.substr(q);
    if (target &&
        (shown.find('#') != std::string::npos || query.find("?pc_key=") != std::string::npos ||
         query.find("&pc_key=") != std::string::npos))
      __builtin_trap();
    (void)mask_room(address);
  } catch (const qbl::errors::BadValueError &) {
    // an authority with an unbalanced bracket
  }
  return 0;
}
