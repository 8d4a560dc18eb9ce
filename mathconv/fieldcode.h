#pragma once
// Word EQ field codes (EQ \f(a,b), EQ \r(,x), EQ \b\lc\{(\a\co1(...)) ...) to LaTeX.
#include <optional>
#include <string>
#include <string_view>

namespace qbl::fieldcode {

// Nesting of parenthesised arguments and \co column count past which a field is shown as text.
inline constexpr int MAX_DEPTH = 32;
inline constexpr int MAX_COLUMNS = 64;

// kind "math" with the LaTeX; kind "text" with the cleaned field code when the conversion
// failed; no kind and "" when the code is no EQ field.
struct EqFieldResult {
  std::optional<std::string> kind;
  std::string text;
  bool operator==(const EqFieldResult &) const = default;
};

// Never throws for any text; a failed conversion logs one warning on "qbl.fieldcode".
EqFieldResult convert_field(std::string_view code);

// The text member of convert_field(code).
std::string eq_to_latex(std::string_view code);

} // namespace qbl::fieldcode
