#pragma once
// Small formulas, bodies and documents that grow large inside the program, beside plain ones of
// their kind: a ragged matrix padded out to its widest row, a macro that copies its argument
// thousands of times, a body of many keys, a large matrix inserted into the writer, an equation
// of a million invisible-times signs. Shared by formula_growth_program_test and
// bench_growth_formulas.
#include "app/tests/http_exchange.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace qbl::formulainputs {

inline std::string repeat(const std::string &s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

// One row of `columns` empty cells, then `rows` more rows of one cell each: every short row is
// filled up to the widest one.
inline std::string ragged_matrix(std::size_t columns, std::size_t rows) {
  return "\\begin{matrix}" + std::string(columns - 1, '&') + repeat("\\\\", rows) + "\\end{matrix}";
}

// A rows x columns matrix of one-digit cells.
inline std::string digit_matrix(std::size_t rows, std::size_t columns) {
  std::string out = "\\begin{matrix}";
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c)
      out += (c ? "&" : "") + std::to_string((r + c) % 10);
    if (r + 1 < rows)
      out += "\\\\";
  }
  return out + "\\end{matrix}";
}

// \a copies its argument `copies` times; the argument is `argument` characters long.
inline std::string macro_bomb(std::size_t copies, std::size_t argument) {
  return "\\def\\a#1{" + repeat("#1", copies) + "}\\a{" + std::string(argument, 'x') + "}";
}

// A body holding the formula and `keys` keys of no meaning before it.
inline std::string many_keys_body(std::size_t keys, const std::string &latex) {
  std::string body = "{";
  for (std::size_t i = 0; i < keys; ++i)
    body += "\"k" + std::to_string(i) + "\": 0, ";
  return body + "\"latex\": " + nlohmann::json(latex).dump() + "}";
}

// word/document.xml of one paragraph holding an equation whose run is `signs` invisible-times
// signs (U+2062) between a and b.
inline std::string invisible_times_document(std::size_t signs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
         "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><w:body>"
         "<w:p><w:r><w:t>公式：</w:t></w:r><m:oMath><m:r><m:t>a" +
         repeat("\u2062", signs) + "b</m:t></m:r></m:oMath></w:p></w:body></w:document>";
}

// One exchange from `from` (with the pairing token when one is given) that gives up after
// `seconds` without an answer, status 0 then: a generous wait for a call that must be answered.
inline testhttp::Reply call(int port, const std::string &method, const std::string &path,
                            const std::string &body, const char *from, const std::string &token,
                            int seconds) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!token.empty())
    req += "X-QBL-Token: " + token + "\r\n";
  if (method == "POST")
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return testhttp::exchange(port, req, from, seconds);
}

} // namespace qbl::formulainputs
