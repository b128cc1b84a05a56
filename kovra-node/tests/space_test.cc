/*
 * Checks trim_space and trim_end_space against one table, where each row gives an input, the text
 * left after trimming both ends and the text left after trimming the end alone.
 */
#include "kovra/node_agent/space.h"

#include <gtest/gtest.h>

namespace kovra::node_agent {
namespace {

TEST(Space, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, both, end;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  kovra-vmm  ", "kovra-vmm", "  kovra-vmm"},
      {"\u00a0\u3000unit\u2028\u205f", "unit", "\u00a0\u3000unit"},
      {"a b", "a b", "a b"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"é\u0085", "é", "é"},
      {"\u180ex", "\u180ex", "\u180ex"},  // no longer white space
  };
  for (const auto& c : cases) {
    // Prints the input of a failing row; the remaining rows still run.
    EXPECT_EQ(trim_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_end_space(c.in), c.end) << c.in;
  }
}

}  // namespace
}  // namespace kovra::node_agent
