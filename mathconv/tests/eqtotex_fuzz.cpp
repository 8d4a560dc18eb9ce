/*
 * Feeds arbitrary bytes to the OMML to LaTeX conversion, where a BadValueError is an accepted
 * outcome and another exception or a crash ends the run. Each input is tried three ways, and the
 * built one treats the bytes as a stream of choices: one byte picks an element, later bytes pick
 * its property values, texts and children. Containers and their arguments build each other
 * recursively until the bytes run out or a limit is met. Reading past the end yields zeros, so
 * opened tags get closed whatever the input length.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mathconv/eqlift.h"
#include "mathconv/eqtotex.h"
#include "support/errors.h"

namespace {

// Builds OMML from the input bytes, so that the fuzzer reaches every handler and property
// without having to discover the markup.
class Builder {
public:
  // Keeps pointers into the caller's bytes and no copy, so those bytes must outlive the builder.
  Builder(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}

  std::string content(int depth) {
    std::string out;
    // The size is tested before an element is added, so one large child can still carry the text
    // past 20000. A nested call counts its own text from zero.
    while (p_ < end_ && out.size() < 20000) {
      const uint8_t b = next();
      // The depth test bounds the recursion: past 300 a container closes after one byte, whatever
      // that byte is.
      if (b < 16 || depth > 300)
        return out; // close this container
      // Bytes 16 to 255 spread evenly over the 24 kinds, ten values each: 16 gives kind 16, 24
      // gives kind 0, and 40 gives kind 16 again.
      out += element(b % 24, depth);
    }
    return out;
  }

private:
  // Callers need no end check, because an exhausted input reads as 0 and the pointer stays at the
  // end.
  uint8_t next() { return p_ < end_ ? *p_++ : 0; }

  std::string val() {
    static constexpr std::string_view VALS[] = {
        "on",  "off",   "0",      "1",      "true",   "top",     "bot",          "lin",
        "skw", "noBar", "undOvr", "subSup", "",       "∑",       "\xE2\x83\x97", "x",
        "p",   "b",     "bi",     "i",      "script", "fraktur", "sans-serif",   "-1"};
    const uint8_t b = next();
    // About a fifth of the byte values leave the attribute out, which exercises a property that is
    // present without a value: byte 10 writes nothing, byte 13 writes m:val="∑".
    if (b % 5 == 0)
      return "";
    return " m:val=\"" + std::string(VALS[b % std::size(VALS)]) + "\"";
  }

  std::string prop(std::string_view name) { return "<m:" + std::string(name) + val() + "/>"; }

  std::string arg(std::string_view name, int depth) {
    std::string n(name);
    std::string pr;
    if (next() % 4 == 0)
      pr = "<m:argPr><m:scrLvl" + val() + "/></m:argPr>";
    return "<m:" + n + ">" + pr + content(depth + 1) + "</m:" + n + ">";
  }

  std::string run() {
    // These go into the markup without escaping, so an ampersand has to be written as &amp; here.
    static constexpr std::string_view TEXTS[] = {
        "x", "12,345.6", "1,2,3", "sin", "a&amp;=b", "&amp;", " ",   "α+β",
        "→", "{}%$#_",   "\\",    "∫",   "°",        "−",     "a b", ".5"};
    std::string rpr;
    switch (next() % 4) {
    case 0:
      rpr = "<m:rPr>" + prop("nor") + "</m:rPr>";
      break;
    case 1:
      rpr = "<m:rPr>" + prop("sty") + prop("scr") + "</m:rPr>";
      break;
    default:
      break;
    }
    return "<m:r>" + rpr + "<m:t>" + std::string(TEXTS[next() % std::size(TEXTS)]) + "</m:t></m:r>";
  }

  std::string el(std::string_view name, std::string pr, std::string args) {
    std::string n(name);
    return "<m:" + n + ">" + pr + args + "</m:" + n + ">";
  }

  std::string element(int kind, int d) {
    switch (kind) {
    case 0:
    case 1:
    case 2:
      return run();
    case 3:
      return el("f", "<m:fPr>" + prop("type") + "</m:fPr>", arg("num", d) + arg("den", d));
    case 4:
      return el("rad", "<m:radPr>" + prop("degHide") + "</m:radPr>", arg("deg", d) + arg("e", d));
    case 5:
      return el("sSup", "", arg("e", d) + arg("sup", d));
    case 6:
      return el("sSub", "", arg("e", d) + arg("sub", d));
    case 7:
      return el("sSubSup", "", arg("e", d) + arg("sub", d) + arg("sup", d));
    case 8:
      return el("sPre", "", arg("sub", d) + arg("sup", d) + arg("e", d));
    case 9:
      return el("acc", "<m:accPr>" + prop("chr") + "</m:accPr>", arg("e", d));
    case 10:
      return el("bar", "<m:barPr>" + prop("pos") + "</m:barPr>", arg("e", d));
    case 11:
      return el("groupChr",
                "<m:groupChrPr>" + prop("chr") + prop("pos") + prop("vertJc") + "</m:groupChrPr>",
                arg("e", d));
    case 12:
      return el("limLow", "", arg("e", d) + arg("lim", d));
    case 13:
      return el("limUpp", "", arg("e", d) + arg("lim", d));
    case 14:
      return el("func", "", arg("fName", d) + arg("e", d));
    case 15:
      return el("box", "", arg("e", d));
    case 16:
      return el("borderBox",
                "<m:borderBoxPr>" + prop("hideTop") + prop("strikeH") + "</m:borderBoxPr>",
                arg("e", d));
    case 17:
      return el("phant", "<m:phantPr>" + prop("show") + prop("zeroWid") + "</m:phantPr>",
                arg("e", d));
    case 18:
      return el("d", "<m:dPr>" + prop("begChr") + prop("endChr") + "</m:dPr>",
                arg("e", d) + arg("e", d));
    case 19:
      return el("nary",
                "<m:naryPr>" + prop("chr") + prop("limLoc") + prop("subHide") + prop("grow") +
                    "</m:naryPr>",
                arg("sub", d) + arg("sup", d) + arg("e", d));
    case 20:
      // The rows are uneven on purpose of coverage: two cells in the first, one in the second.
      return el("m", "",
                "<m:mr>" + arg("e", d) + arg("e", d) + "</m:mr><m:mr>" + arg("e", d) + "</m:mr>");
    case 21:
      return el("eqArr", "", arg("e", d) + arg("e", d));
    case 22:
      // Unlike the math elements, these wrappers take children directly, so no argPr can stand at
      // their head.
      return "<w:ins>" + content(d + 1) + "</w:ins>";
    default:
      return "<w:del>" + content(d + 1) + "</w:del>";
    }
  }

  const uint8_t *p_;
  const uint8_t *end_;
};

const std::string OPEN =
    "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">";

} // namespace

// Raw input, the same inside an m:oMath, and OMML built from the bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string s(reinterpret_cast<const char *>(data), size);
  // A byte below 16 at depth 0 ends the built equation early, but the first two inputs still carry
  // all the bytes.
  const std::string inputs[] = {s, OPEN + s + "</m:oMath>",
                                OPEN + Builder(data, size).content(0) + "</m:oMath>"};
  for (const auto &in : inputs) {
    try {
      qbl::eqtotex::eqtotex(in);
    } catch (const qbl::errors::BadValueError &) {
      // blank, malformed or too deep: the errors the callers expect
    }
  }
  return 0;
}
