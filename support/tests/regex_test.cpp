/*
 * Pins down how Regex matches, replaces, splits and reports errors, mostly by running short
 * patterns over short subjects. A Regex is compiled once and then queried; searches give an
 * optional Match, which is tested before its groups are read. Bad patterns and bad templates
 * surface as BadValueError, an unknown group name as KeyMissingError. The last tests cover
 * lifetime and sharing: one const Regex used by four threads, and a Match read after its subject
 * is gone.
 */
#include "support/regex.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/errors.h"

using namespace qbl::regex;

TEST(Regex, MatchSearchAndFullmatchAnchorDifferently) {
  Regex re("b+");
  EXPECT_FALSE(re.match("abbc"));
  // match is anchored at the given position, not at the start of the subject: from index 1 it
  // takes "bb", while from index 0 the "a" stops it.
  EXPECT_EQ(re.match("abbc", 1)->group(), "bb");
  auto m = re.search("abbc");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 1u);
  EXPECT_EQ(m->end(), 3u);
  EXPECT_FALSE(re.fullmatch("bbc"));
  EXPECT_TRUE(re.fullmatch("bbb"));
}

TEST(Regex, GroupsByNumberAndNameAndUnmatchedGroups) {
  Regex re(R"((?P<word>[a-z]+)(\d)?-(?<n>\d+))");
  auto m = re.search("xx abc-42");
  ASSERT_TRUE(m);
  EXPECT_EQ(re.groups(), 3u);
  // Group 0, the whole match, is counted here but not by groups(): three groups make a size of 4.
  EXPECT_EQ(m->size(), 4u);
  EXPECT_EQ(m->group("word"), "abc");
  EXPECT_EQ(m->group("n"), "42");
  // The optional digit takes no part in "abc-42". Such a group reads as empty text with start
  // npos, so matched() is what tells it from a group that matched nothing; an unknown name throws
  // instead.
  EXPECT_FALSE(m->matched(2));
  EXPECT_EQ(m->group(2), "");
  EXPECT_EQ(m->start(2), std::string::npos);
  EXPECT_THROW(m->group("nope"), qbl::errors::KeyMissingError);
}

TEST(Regex, UnicodeClassesFollowUcp) {
  // \s takes the ideographic space, \w takes Chinese letters, \d full-width digits.
  EXPECT_TRUE(Regex(R"(^\s$)").search("\xe3\x80\x80"));
  EXPECT_EQ(Regex(R"(\w+)").search("  \xe4\xb8\xad\xe6\x96\x87x ")->group(),
            "\xe4\xb8\xad\xe6\x96\x87x");
  EXPECT_TRUE(Regex(R"(^\d$)").search("\xef\xbc\x95"));
  EXPECT_TRUE(Regex("^.$").search("\xf0\x9d\x94\xb8")); // one code point, four bytes
  EXPECT_TRUE(Regex("STRASSE", IGNORECASE).search("strasse"));
}

TEST(Regex, FlagsChangeAnchorsAndDot) {
  EXPECT_EQ(Regex("^b", MULTILINE).find_all("a\nb\nb").size(), 2u);
  EXPECT_FALSE(Regex("a.b").search("a\nb"));
  EXPECT_TRUE(Regex("a.b", DOTALL).search("a\nb"));
  EXPECT_TRUE(Regex("a b  # comment", VERBOSE).search("ab"));
}

TEST(Regex, InvalidUtf8SubjectDoesNotThrow) {
  // The literal is split because "\xffb" would be read as one long hex escape, swallowing the "b"
  // that has to match.
  EXPECT_EQ(Regex("b")
                .find_all("a\xff"
                          "b\xe4")
                .size(),
            1u);
}

TEST(Regex, FindAllAndReplaceTreatEmptyMatchesLikePython) {
  Regex re("x*");
  // The matches are empty at 0 and 1, "x" at 2, then empty at 3 and 4. The empty match right after
  // "x" counts too, hence the two dashes before "d" and the five matches below.
  EXPECT_EQ(re.replace("abxd", "-"), "-a-b--d-");
  EXPECT_EQ(re.find_all("abxd").size(), 5u);
  EXPECT_EQ(Regex("").replace("\xe4\xb8\xad", "|"), "|\xe4\xb8\xad|"); // steps whole characters
}

TEST(Regex, ReplaceTemplatesAndCallbacks) {
  // Group t is optional: it holds "!" in "a1!" and is unmatched in "b2", where the template puts
  // in nothing.
  Regex re(R"((\w)(\d)(?<t>!)?)");
  struct Case {
    const char *templ, *out;
  } cases[] = {
      {R"(\2\1)", "1a 2b"}, {R"(\g<2>\g<1>)", "1a 2b"}, {R"([\g<t>])", "[!] []"},
      {R"(\\)", "\\ \\"},   {R"(<\n>)", "<\n> <\n>"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(re.replace("a1! b2", c.templ), c.out) << c.templ;
  // The third argument caps the replacements, so "c3" is copied as it stands.
  EXPECT_EQ(re.replace("a1 b2 c3", "X", 2), "X X c3");
  EXPECT_EQ(re.replace("a1 b2", [](const Match &m) { return "<" + m.group(1) + ">"; }), "<a> <b>");
  // The pattern has three groups, so a reference to group 9 is an error, not empty text.
  EXPECT_THROW(re.replace("a1", R"(\9)"), qbl::errors::BadValueError);
}

TEST(Regex, SplitKeepsGroupTexts) {
  EXPECT_EQ(Regex(",").split("a,b,,c"), (std::vector<std::string>{"a", "b", "", "c"}));
  // The text of a capturing group is put between the pieces it separates.
  EXPECT_EQ(Regex("(-)").split("a-b"), (std::vector<std::string>{"a", "-", "b"}));
}

TEST(Regex, BadPatternThrowsWithOffset) {
  try {
    Regex re("a(b");
    FAIL();
  } catch (const qbl::errors::BadValueError &e) {
    // The missing bracket is noticed at the end of the pattern, which is three bytes long, so the
    // offset is 3.
    EXPECT_NE(std::string(e.what()).find("offset 3"), std::string::npos) << e.what();
  }
}

TEST(Regex, EscapeMakesTextLiteral) {
  const std::string t = "a.b*c(d)[e]{f}\\g|h^$+?";
  EXPECT_TRUE(Regex(escape(t)).fullmatch(t));
  EXPECT_FALSE(Regex(escape("a.b")).search("axb"));
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
  const Regex re(R"((\d+)-(\d+))");
  std::vector<std::thread> threads;
  // Four threads make 2000 matches each. A thread that saw another's match data would fail the
  // group comparison and leave the count below 8000.
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string s = std::to_string(t) + "-" + std::to_string(i);
        auto m = re.fullmatch(s);
        if (m && m->group(2) == std::to_string(i))
          ++good;
      }
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(good.load(), 8000);
}

TEST(Regex, MatchOutlivesItsSubject) {
  std::optional<Match> m;
  {
    std::string s = "key=value";
    // Both the temporary Regex and the subject are gone or overwritten by the time the group is
    // read, so the Match must hold what it needs itself.
    m = Regex("=(.*)").search(s);
    s.assign(9, 'x');
  }
  EXPECT_EQ(m->group(1), "value");
}
