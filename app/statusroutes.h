#pragma once
// The status routes of the desktop page over the parts that run in the background: the update
// banner, the USB and relay links with the relay switch, and the local model download.
#include <string>
#include <string_view>

#include "app/httpapp.h"
#include "support/json.h"

namespace qbl::statusroutes {

inline constexpr std::size_t ROOM_BYTES = 18;   // 24 URL-safe Base64 characters
inline constexpr std::size_t PC_KEY_BYTES = 24; // 32 characters

// The one view of the USB link that leaves the PC: connected, model, hint; never a serial.
json::Json _usb_view();
// Whether a relay address lies on the maker's online service.
bool _relay_is_ours(std::string_view address);
// A new relay address on the maker's service: base, "/r/", a room code, "#pc=", a PC key.
std::string _new_relay_address();

// Attaches api_update_status, api_releasewatch, api_update_ack, api_usb_status,
// api_relay_status, api_relay_enable, api_relay_disable, api_local_model_status,
// api_local_model_download and api_local_model_cancel.
void attach(httpapp::App &app);

} // namespace qbl::statusroutes
