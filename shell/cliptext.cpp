/*
 * Puts text on the clipboard and wraps LaTeX in Markdown dollar signs.
 */
#include "shell/cliptext.h"

#include "platform/win/clipboard.h"

namespace qbl::cliptext {

void set_text(std::string_view text) {
  win::SetClipboardContent({{win::CF_UNICODETEXT, std::string(text)}});
}

std::string latex_to_markdown(std::string_view latex, const nlohmann::ordered_json &mode) {
  // Any other mode, a non-string included, gives a display block.
  if (mode.is_string() && mode.get<std::string>() == "inline")
    return "$" + std::string(latex) + "$";
  return "$$\n" + std::string(latex) + "\n$$";
}

} // namespace qbl::cliptext
