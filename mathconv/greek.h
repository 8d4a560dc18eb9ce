#pragma once
// The Greek capitals set upright unless said otherwise: LaTeX writes \Gamma upright and
// \varGamma italic, and the office programs draw a capital upright in a run without a style,
// so an italic one has to say so in its run (m:sty "i").

namespace qbl::greek {

inline constexpr char32_t UPRIGHT_CAPITALS[] = {
    U'\u0393', U'\u0394', U'\u0398', U'\u039B', U'\u039E', U'\u03A0',
    U'\u03A3', U'\u03A5', U'\u03A6', U'\u03A8', U'\u03A9',
};

inline bool upright_capital(char32_t c) {
  for (char32_t u : UPRIGHT_CAPITALS)
    if (u == c)
      return true;
  return false;
}

} // namespace qbl::greek
