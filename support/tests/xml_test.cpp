/*
 * Checks the XML layer over libxml2: strict, recovering and unbounded parses, searches by
 * namespace, attributes and serializing. Parses give an owning DocPtr, and the xmlNode pointers
 * taken from it are read while that document is alive. Strict parses throw XmlError on malformed
 * text, recovering ones mend it, and both refuse a document type declaration. Later tests go for
 * depth, parser reuse from one read to the next, and use from several threads.
 */
#include "support/xml.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace qbl;

namespace {
constexpr const char *MML = "http://www.w3.org/1998/Math/MathML";
}

TEST(Xml, StrictParseRefusesMalformedText) {
  EXPECT_THROW(xml::parse_strict("<a><b></a>"), xml::XmlError);
  EXPECT_THROW(xml::parse_strict(""), xml::XmlError);
  EXPECT_NO_THROW(xml::parse_strict("<a/>"));
}

// A DTD is where entities come from (and their expansion, a billion laughs among them): every
// parse refuses text that declares one, wherever a parser would read it, before reading any of
// it. The words alone, elsewhere in a document, are text like any other.
TEST(Xml, EveryParseRefusesADocumentTypeDeclaration) {
  // Each entity names the one before it ten times, so l9 would expand to 10^9 copies of "lol",
  // about 3 GB. A parse that expanded it would not finish in reasonable time or memory.
  std::string bomb = "<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i)
    bomb += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string refs;
      for (int k = 0; k < 10; ++k)
        refs += "&l" + std::to_string(i - 1) + ";";
      return refs;
    }() + "\">";
  // The declaration stands at the very start, behind an XML declaration, comment and processing
  // instruction, behind a byte order mark, in lower case, and behind stray text.
  const std::string declared[] = {
      "<!DOCTYPE a [" + bomb + "]><a>&l9;</a>",
      "<?xml version=\"1.0\"?>\n<!-- made by hand --><?pi x?>\n<!DOCTYPE a [" + bomb +
          "]><a k=\"&l9;\"/>",
      "\xEF\xBB\xBF<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>",
      "<!doctype a><a/>",
      "stray text <!DOCTYPE a><a/>",
  };
  using Parse = std::function<void(std::string_view)>;
  // One signature for each way in, so that every text is tried on all five and a failure names the
  // parse.
  const std::pair<const char *, Parse> parses[] = {
      {"strict", [](std::string_view t) { xml::parse_strict(t); }},
      {"strict unbounded", [](std::string_view t) { xml::parse_strict_unbounded(t); }},
      {"recovering", [](std::string_view t) { xml::parse_recover(t); }},
      {"recovering unbounded", [](std::string_view t) { xml::parse_recover_unbounded(t); }},
      {"pull reader", [](std::string_view t) { xml::check_strict(t); }},
  };
  for (const std::string &text : declared) {
    EXPECT_TRUE(xml::declares_dtd(text)) << text.substr(0, 60);
    for (const auto &[name, parse] : parses)
      EXPECT_THROW(parse(text), xml::XmlError) << name << ": " << text.substr(0, 60);
  }
  // A declaration cut short, which the recovering parse mends and reads on past.
  const std::string mended = "<?xml version=\"1.0\">\n<!DOCTYPE a [" + bomb + "]><a>&l9;</a>";
  for (const auto &[name, parse] : parses)
    EXPECT_THROW(parse(mended), xml::XmlError) << name;
  // Here the words are escaped, in CDATA, in a comment or instruction, or come after the root
  // element has begun. The last two are not well-formed, so the recovering parse is the one tried
  // on them.
  for (const std::string text :
       {"<a>&lt;!DOCTYPE a&gt;</a>", "<a><![CDATA[<!DOCTYPE a>]]></a>", "<!-- <!DOCTYPE a> --><a/>",
        "<?pi <!DOCTYPE a> ?><a/>", "<a/><!DOCTYPE a>", "<a><!DOCTYPE a></a>"}) {
    EXPECT_FALSE(xml::declares_dtd(text)) << text;
    EXPECT_NO_THROW(xml::parse_recover(text)) << text;
  }
  EXPECT_NO_THROW(xml::parse_strict("<!-- <!DOCTYPE a> --><a>&lt;!DOCTYPE a&gt;</a>"));
}

TEST(Xml, RecoveringParseKeepsWhatItCan) {
  auto d = xml::parse_recover("<a><b>x</b><c>");
  ASSERT_TRUE(d);
  EXPECT_EQ(xml::local_name(xmlDocGetRootElement(d.get())), "a");
}

TEST(Xml, RecoveringParseGivesWellFormedUtf8) {
  // C7 and FF are not valid UTF-8 where they stand; each becomes U+FFFD, in attributes and text
  // alike.
  auto d = xml::parse_recover("<a k=\"Compa\xc7t\"><b>x\xff</b></a>");
  ASSERT_TRUE(d);
  xmlNode *root = xmlDocGetRootElement(d.get());
  EXPECT_EQ(xml::attr(root, "k"), "Compa\xef\xbf\xbdt");
  EXPECT_EQ(xml::text(root), "x\xef\xbf\xbd");
}

TEST(Xml, SearchByNamespaceAndLocalName) {
  auto d = xml::parse_strict(std::string("<m:math xmlns:m=\"") + MML +
                             "\"><m:mi>x</m:mi><mi>y</mi><m:mrow><m:mi>z</m:mi></m:mrow>"
                             "</m:math>");
  xmlNode *root = xmlDocGetRootElement(d.get());
  EXPECT_TRUE(xml::is(root, MML, "math"));
  EXPECT_EQ(xml::children(root).size(), 3u);
  // Only x counts: y has no prefix and so no namespace, and z sits one level down, where
  // descendants finds it.
  EXPECT_EQ(xml::children(root, MML, "mi").size(), 1u);
  auto all = xml::descendants(root, MML, "mi");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(xml::text(all[1]), "z");
}

TEST(Xml, AttributesByNamespace) {
  auto d = xml::parse_strict("<a xmlns:w=\"urn:w\" w:val=\"1\" val=\"2\"/>");
  xmlNode *a = xmlDocGetRootElement(d.get());
  EXPECT_EQ(xml::attr(a, "val", "urn:w"), "1");
  // Without a namespace argument the plain attribute is found, not the one with the same local
  // name under the w prefix.
  EXPECT_EQ(xml::attr(a, "val"), "2");
  EXPECT_EQ(xml::attr(a, "missing"), std::nullopt);
}

TEST(Xml, SerializeKeepsRawUtf8AndNoDeclaration) {
  auto d = xml::parse_strict("<a x=\"1\"><b>\xe4\xb8\xad &amp; &lt;</b></a>");
  // Chinese text comes out as raw bytes, not character references, while the ampersand and "<" are
  // escaped again.
  EXPECT_EQ(xml::serialize(xmlDocGetRootElement(d.get())),
            "<a x=\"1\"><b>\xe4\xb8\xad &amp; &lt;</b></a>");
}

TEST(Xml, DeepDocumentsWalkWithoutRecursion) {
  // 100,000 nested elements would risk the stack if the walk called itself for each level.
  std::string s;
  for (int i = 0; i < 100000; ++i)
    s += "<a>";
  for (int i = 0; i < 100000; ++i)
    s += "</a>";
  auto d = xml::parse_recover_unbounded(s);
  ASSERT_TRUE(d);
  // The root is not its own descendant, hence one fewer than the elements written.
  EXPECT_EQ(xml::descendants(xmlDocGetRootElement(d.get()), "", "a").size(), 99999u);
  // With libxml2's limits the tree is cut where they stop it.
  EXPECT_LT(xml::descendants(xmlDocGetRootElement(xml::parse_recover(s).get()), "", "a").size(),
            1000u);
}

// Parsers are reused per thread: a recovering read with its limits lifted must not loosen the
// next strict read, an error names the text just read, and documents outlive their thread.
TEST(Xml, ReusedParsersKeepEachReadApart) {
  // 300 levels is too deep for the strict parse but fine for the unbounded one, so the strict call
  // right after shows whether the lifted limit leaked.
  std::string deep;
  for (int i = 0; i < 300; ++i)
    deep += "<a>";
  for (int i = 0; i < 300; ++i)
    deep += "</a>";
  ASSERT_TRUE(xml::parse_recover_unbounded(deep));
  EXPECT_THROW(xml::parse_strict(deep), xml::XmlError);
  EXPECT_NO_THROW(xml::parse_strict("<a/>"));
  try {
    xml::parse_strict("<a></b>");
    FAIL();
  } catch (const xml::XmlError &e) {
    // The message must be about this text's wrong end tag, not left over from the depth error
    // before it.
    EXPECT_NE(std::string(e.what()).find("mismatch"), std::string::npos) << e.what();
  }
  ASSERT_TRUE(xml::parse_recover("<a><b>"));
  EXPECT_NO_THROW(xml::parse_strict("<a x=\"1\"/>"));

  // Sized before the threads start and not resized later, so each thread can write its own slot
  // without a lock.
  std::vector<xml::DocPtr> docs(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < docs.size(); ++t)
    threads.emplace_back([&, t] {
      // Each assignment frees the slot's former document; the last one is read below, after its
      // thread has ended.
      for (int k = 0; k < 200; ++k)
        docs[t] = xml::parse_strict("<r n=\"" + std::to_string(t) + "\"><c>x</c></r>");
    });
  for (std::thread &th : threads)
    th.join();
  for (size_t t = 0; t < docs.size(); ++t)
    EXPECT_EQ(xml::attr(xmlDocGetRootElement(docs[t].get()), "n"), std::to_string(t));
}
