#pragma once
// Text onto the clipboard, and the Markdown form of a formula.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qbl::cliptext {

// Puts the text on the clipboard as Unicode text, replacing what was there.
void set_text(std::string_view text);
// "inline" gives $...$; "block" and any other mode give a display block.
std::string latex_to_markdown(std::string_view latex, const nlohmann::ordered_json &mode = "block");

} // namespace qbl::cliptext
