#pragma once
// What the tests reach inside shotplace.
#include "platform/com/com.h"

#include <nlohmann/json.hpp>

namespace qbl::shotplace {

// The slide's shapes as {"l", "t", "w", "h", "text", "placeholder"}; unreadable ones left out.
nlohmann::ordered_json _slide_shapes(const com::Object &slide);
// The placed entry of the formula shape of that key: {"id", "l", "t", "w", "h"}, or
// {"id", "gone": true} when the slide no longer has it.
nlohmann::ordered_json _read_back(const com::Object &slide, const nlohmann::ordered_json &key);

} // namespace qbl::shotplace
