/*
 * Runs each fuzz input through the MathML converter twice: once as raw text, which may be refused,
 * and once as instructions for building a well-formed tree, which has to convert. The first call
 * goes through a wrapper that absorbs the accepted refusals, while the second has no such guard,
 * so any exception from it leaves the entry point and stops the fuzzer. Nothing is kept between
 * inputs, so a failing input can be replayed alone.
 */
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mathconv/eqforge.h"

namespace {

// Bytes also drive a small tree builder, so that random input reaches every converter instead
// of stopping at the XML parser.
constexpr std::array<const char *, 40> OPEN = {"<mrow>",
                                               "<mstyle scriptlevel=\"1\">",
                                               "<mfrac>",
                                               "<mfrac linethickness=\"0\">",
                                               "<msqrt>",
                                               "<mroot>",
                                               "<msub>",
                                               "<msup>",
                                               "<msubsup>",
                                               "<mover>",
                                               "<mover accent=\"true\">",
                                               "<munder>",
                                               "<munderover>",
                                               "<menclose notation=\"box top\">",
                                               "<menclose notation=\"longdiv\">",
                                               "<mtable>",
                                               "<mtr>",
                                               "<mlabeledtr>",
                                               "<mtd>",
                                               "<mfenced open=\"[\" separators=\";\">",
                                               "<mmultiscripts>",
                                               "<mphantom>",
                                               "<mpadded width=\"0\">",
                                               "<semantics>",
                                               "<maction>",
                                               "<merror>",
                                               "<mfoo>",
                                               "<mstyle>",
                                               "<menclose>",
                                               "<mrow>",
                                               "<mtable>",
                                               "<mtr>",
                                               "<mtd>",
                                               "<mrow>",
                                               "<msub>",
                                               "<mfrac bevelled=\"true\">",
                                               "<munder accentunder=\"true\">",
                                               "<mover>",
                                               "<mrow>",
                                               "<msup>"};
// Leaves never go on the stack, so each entry must be complete markup by itself. The array size
// has to match the entries: a missing one would be a null pointer, which build() cannot append.
// Reordering entries changes what saved inputs build.
constexpr std::array<const char *, 24> LEAF = {"<mi>x</mi>",      "<mi>sin</mi>",
                                               "<mn>2</mn>",      "<mo>+</mo>",
                                               "<mo>(</mo>",      "<mo>)</mo>",
                                               "<mo>,</mo>",      "<mo>|</mo>",
                                               "<mo>/</mo>",      "<mo>\u2061</mo>",
                                               "<mo>\u2211</mo>", "<mo>\u222B</mo>",
                                               "<mo>^</mo>",      "<mo>\u00AF</mo>",
                                               "<mo>_</mo>",      "<mtext>\u4E2D\u6587</mtext>",
                                               "<ms>s</ms>",      "<mspace width=\"0.2em\"/>",
                                               "<none/>",         "<mprescripts/>",
                                               "<mglyph/>",       "<malignmark/>",
                                               "<mo></mo>",       "<!--c-->"};

// An end tag takes no attributes, so the name ends at the first space or bracket: <mfrac
// linethickness="0"> gives mfrac.
std::string tag_name(const char *open) {
  std::string s(open + 1);
  return s.substr(0, s.find_first_of(" >"));
}

// The bytes 2, 96, 98, 255 build an mfrac holding <mi>x</mi> and <mn>2</mn>, then close it. The
// number of children is not controlled, so a fraction may get none or five: the XML is
// well-formed, but the MathML need not be valid.
std::string build(std::string_view in) {
  std::string out = "<math xmlns=\"http://www.w3.org/1998/Math/MathML\">";
  std::vector<std::string> stack;
  // Unsigned, because a negative char would pass the test for an opening tag.
  for (unsigned char b : in) {
    // The 80 values cover the 40 openers twice, so 5 and 45 both open an mroot. With 40 elements
    // open, such a byte falls through to a leaf, which bounds the nesting.
    if (b < 80 && stack.size() < 40) {
      const char *open = OPEN[b % OPEN.size()];
      out += open;
      stack.push_back(tag_name(open));
    } else if (b < 200 || stack.empty()) {
      // Besides 80 to 199, this takes closing bytes that have nothing to close, so back() and
      // pop_back() below never see an empty stack.
      out += LEAF[b % LEAF.size()];
    } else {
      out += "</" + stack.back() + ">";
      stack.pop_back();
    }
  }
  // Input may end with elements open; closing them innermost first keeps the tags matched. Empty
  // input gives an empty math element.
  while (!stack.empty()) {
    out += "</" + stack.back() + ">";
    stack.pop_back();
  }
  return out + "</math>";
}

// The result is dropped, since only the manner of failing matters here. Other exception types pass
// through on purpose.
void convert(std::string_view s) {
  try {
    qbl::eqforge::mathml_to_omml(s);
  } catch (const qbl::errors::BadValueError &) {
  } catch (const qbl::errors::LatexTooLongError &) { // tables past their cells
  }
}

} // namespace

// Any text converts or is refused with an error of ours; nothing else may escape.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The view borrows the fuzzer's buffer, which has no terminating zero and may contain zero
  // bytes, so the size must travel with it.
  std::string_view s(reinterpret_cast<const char *>(data), size);
  convert(s);
  // A well-formed tree within the depth bound must always convert.
  qbl::eqforge::mathml_to_omml(build(s));
  // libFuzzer expects 0 for an input it may keep in its corpus.
  return 0;
}
