#include "kovra/base/text.h"

#include <gtest/gtest.h>

namespace kovra::text {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},                 // é stays
      {"a\xFF" "b", "a" + r + "b"},             // a byte that never starts a sequence
      {"\xE2\x82", r},                          // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "A", r + "A"},                // ... followed by ASCII
      {"\xED\xA0\x80", r + r + r},              // a surrogate: lead accepted, second byte out of range
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, // 4-byte emoji
      {"\xC0\xAF", r + r},                      // overlong encodings are invalid lead bytes
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(ValidUtf8, AcceptsOnlyWellFormedText) {
  for (std::string_view ok : {"", "plain", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"}) EXPECT_TRUE(valid_utf8(ok)) << ok;
  for (std::string_view bad : {"\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  }
}

TEST(FirstChars, CountsCodePointsNotBytes) {
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("abc", 10), "abc");
  EXPECT_EQ(first_chars("", 3), "");
}

TEST(Trim, AsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  OK 12 \r\n"), "OK 12");
  EXPECT_EQ(trim("\t\v\f"), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("\xc2\xa0x"), "\xc2\xa0x");  // only ASCII white space
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted("not a url"), "\"not a url\"");
  EXPECT_EQ(quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

}  // namespace
}  // namespace kovra::text
