// XML text in the encodings a declaration may name, read as UTF-8 with a declaration that says
// so; and the characters an XML document can carry.
#include "support/xml.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <stdexcept>
#include <string>

using namespace qbl;

namespace {

// The UTF-8 text in `to`, behind `mark`.
std::string in(const std::string &to, std::string text, const std::string &mark = {}) {
  // iconv_open takes the target encoding first and the source second.
  iconv_t cd = iconv_open(to.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error(to);
  // A UTF-8 byte stands for at most one character, and the encodings used here need no more than
  // four bytes for one, with eight to spare: 4 bytes of text get a buffer of 40.
  std::string out(text.size() * 4 + 8, '\0');
  char *src = text.data(), *dst = out.data();
  std::size_t left = text.size(), room = out.size();
  // iconv moves src and dst and lowers left and room as it goes, so room ends as the unused part
  // of out.
  const std::size_t rc = iconv(cd, &src, &left, &dst, &room);
  // Closed before the result is checked, so the throw below does not leak the converter.
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1))
    throw std::runtime_error(to);
  out.resize(out.size() - room);
  return mark + out;
}

// The same declaration serves as input and, with UTF-8 as its name, as the expected output; only
// the encoding's name may differ between them.
std::string decl(const std::string &encoding) {
  return "<?xml version=\"1.0\" encoding=\"" + encoding + "\" standalone=\"yes\"?>";
}

} // namespace

TEST(XmlEncoding, APartInAnotherEncodingIsReadAsUtf8WithADeclarationThatSaysSo) {
  // Mixes accented, Chinese and astral characters; the last kind needs a surrogate pair in UTF-16.
  const std::string body = "<a b=\"é\">中文 𝑥 ü</a>";
  const std::string want = decl("UTF-8") + body;
  // Text and its expected UTF-8 form. The UTF-32 mark is built with an explicit length because it
  // begins with zero bytes, which would end a plain C string. Where the input has no declaration,
  // none is added.
  const struct {
    const char *what;
    std::string text, want;
  } cases[] = {
      {"UTF-16LE with its mark", in("UTF-16LE", decl("UTF-16") + body, "\xFF\xFE"), want},
      {"UTF-16BE with its mark", in("UTF-16BE", decl("UTF-16") + body, "\xFE\xFF"), want},
      {"UTF-16LE without a mark", in("UTF-16LE", decl("UTF-16LE") + body), want},
      {"UTF-32BE with its mark",
       in("UTF-32BE", decl("UTF-32") + body, std::string("\x00\x00\xFE\xFF", 4)), want},
      {"UTF-16 with a mark and no declaration", in("UTF-16LE", body, "\xFF\xFE"), body},
      {"GB18030", in("GB18030", decl("GB18030") + body), want},
      {"ISO-8859-1 in single quotes, spaced",
       in("ISO-8859-1", "<?xml version='1.0' encoding = 'ISO-8859-1'?><a>é</a>"),
       "<?xml version='1.0' encoding = 'UTF-8'?><a>é</a>"},
      {"EBCDIC", in("IBM037", decl("IBM037") + "<a>e</a>"), decl("UTF-8") + "<a>e</a>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = xml::as_utf8(c.text);
    // Stops before an empty optional is read on the next line.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    // The result must also parse, which fails if the declaration still names the old encoding.
    EXPECT_NO_THROW(xml::check_strict(*got));
  }
}

TEST(XmlEncoding, TextInUtf8IsLeftAsItStands) {
  // An empty result means there is nothing to convert. That holds for a mark, for "utf8" without
  // its hyphen, for empty text and even for a stray FF byte: as_utf8 does not judge text already
  // taken as UTF-8.
  for (const std::string &text :
       {std::string("<a>中</a>"), decl("UTF-8") + "<a/>", decl("utf8") + "<a/>",
        std::string("<?xml version=\"1.0\"?><a/>"), "\xEF\xBB\xBF" + decl("UTF-8") + "<a/>",
        std::string("<a>\xFF</a>"), std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(xml::as_utf8(text));
  }
}

TEST(XmlEncoding, TextThatDoesNotReadInItsEncodingIsRefused) {
  // The lone surrogate is spliced in as raw bytes, since converting from UTF-8 could not produce
  // it. The trailing "x" adds one byte to text made of two-byte units.
  const struct {
    const char *what;
    std::string text;
  } cases[] = {
      {"an encoding no converter knows", decl("x-no-such") + "<a/>"},
      {"a name the converter would read options in", decl("UTF-16//IGNORE") + "<a/>"},
      {"half a surrogate pair", in("UTF-16LE", decl("UTF-16") + "<a>", "\xFF\xFE") +
                                    std::string("\x00\xD8", 2) + in("UTF-16LE", "</a>")},
      {"a last byte of half a character",
       in("UTF-16LE", decl("UTF-16") + "<a/>", "\xFF\xFE") + "x"},
      {"bytes GB18030 has no character for", decl("GB18030") + "<a>\x81</a>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(xml::as_utf8(c.text), xml::XmlError);
  }
  const std::string long_text =
      in("UTF-16LE", decl("UTF-16") + "<a>" + std::string(1000, 'x') + "</a>", "\xFF\xFE");
  // The bound applies to the UTF-8 result: it has 1062 bytes, over 500 but under 1100, although
  // the UTF-16 input is more than 2000 bytes long.
  EXPECT_THROW(xml::as_utf8(long_text, 500), xml::TooLong);
  EXPECT_TRUE(xml::as_utf8(long_text, 1100));
}

TEST(XmlEncoding, OnlyCharactersXmlCarriesPass) {
  // Quotes, ampersands and angle brackets pass because they can be escaped. Of the control
  // characters below U+0020, XML 1.0 allows just tab, line feed and carriage return, and no escape
  // helps the others.
  const struct {
    std::string text;
    bool carried;
  } cases[] = {
      {"word/document.xml", true},
      {"word/media/图 \"1\" & <2>.png", true},
      {"tab\there\nand\r", true},
      {"\xEF\xBF\xBD \xF0\x9D\x91\xA5", true}, // U+FFFD, U+1D465
      {"a\xEF\xBF\xBF", false},                // U+FFFF
      {"a\xEF\xBF\xBE", false},                // U+FFFE
      {"a\xED\xA0\x80", false},                // half a surrogate pair
      {"a\x01", false},
      {"a\x1F", false},
      {"a\xFF", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(xml::carries(c.text), c.carried) << c.text;
}
