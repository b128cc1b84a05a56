/*
 * Checks the filter from directive text to the final yes or no: which directive wins for a target,
 * how strict and lenient parsing treat bad parts, and which words count as directives at all.
 */
#include "kovra/tracing/filter.h"

#include <gtest/gtest.h>

namespace kovra::tracing {
namespace {

TEST(Filter, DirectivesChooseTheLongestMatchingTarget) {
  struct Case {
    std::string_view directives;
    Level level;
    std::string_view target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", Level::Info, "kovra_node::agent", true},
      {"info", Level::Debug, "kovra_node::agent", false},
      {"kovra_vmm=info", Level::Info, "kovra_vmm::store", true},
      {"kovra_vmm=info", Level::Debug, "kovra_vmm::store", false},
      {"kovra_vmm=info", Level::Error, "h2::proto", false},  // no directive matches
      {"warn,kovra_stor=debug", Level::Debug, "kovra_stor::engine", true},
      {"warn,kovra_stor=debug", Level::Info, "kovra_node", false},
      {"warn,kovra_stor=debug", Level::Warn, "kovra_node", true},
      {"debug,kovra_stor::engine=off", Level::Error, "kovra_stor::engine", false},
      {"debug,kovra_stor::engine=off", Level::Error, "kovra_stor::store", true},
      {"kovra_tls", Level::Trace, "kovra_tls", true},
      {"INFO", Level::Info, "x", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse_strict(c.directives);
    // Stops here on a parse failure, because the next line dereferences the optional.
    ASSERT_TRUE(f.has_value()) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
}

TEST(Filter, StrictParsingRefusesAnyBadPartLenientSkipsIt) {
  // These fail for different reasons: "kovra=loud" has a bad level, "=info" an empty target, "a
  // b=info" a foreign prefix, and the brackets in the last are not allowed characters.
  for (std::string_view bad : {"loud!", "kovra=loud", "=info", "a b=info", "kovra[span]=info"}) {
    EXPECT_FALSE(Filter::parse_strict(bad).has_value()) << bad;
  }
  // One good part is enough to keep the fallback out, so "other" matches nothing and even its
  // errors are dropped.
  auto lenient = Filter::parse_lenient("kovra=loud,kovra_vmm=info", Level::Error);
  EXPECT_TRUE(lenient.enabled(Level::Info, "kovra_vmm::grpc"));
  EXPECT_FALSE(lenient.enabled(Level::Error, "other"));

  auto nothing = Filter::parse_lenient("kovra=loud", Level::Error);
  EXPECT_TRUE(nothing.enabled(Level::Error, "any"));
  EXPECT_FALSE(nothing.enabled(Level::Warn, "any"));
}

// A word that is neither a level nor a target of this system is an unknown directive, not a
// target that matches nothing and silences the whole log.
TEST(Filter, OnlyLevelsAndTheSystemsTargetsAreDirectives) {
  // The doubled comma yields an empty part, which lands in neither list, and the space before
  // "verbose" is trimmed. Both lists keep the order of the input.
  auto parsed = Filter::parse("warning, verbose,grpc=debug,kovra_stor,warning=info,ERROR,,h2=trace");
  EXPECT_EQ(parsed.unknown, (std::vector<std::string>{"warning", "verbose", "warning=info", "h2=trace"}));
  EXPECT_EQ(parsed.known, (std::vector<std::string>{"grpc=debug", "kovra_stor", "ERROR"}));
  EXPECT_TRUE(parsed.filter.enabled(Level::Debug, "grpc"));
  // A bare target means trace, and it covers the submodule by prefix.
  EXPECT_TRUE(parsed.filter.enabled(Level::Trace, "kovra_stor::engine"));
  // Neither "grpc" nor "kovra_stor" is a prefix of this target, so the catch-all from "ERROR"
  // decides.
  EXPECT_TRUE(parsed.filter.enabled(Level::Error, "kovra_node"));
  EXPECT_FALSE(parsed.filter.enabled(Level::Warn, "kovra_node"));
}

}  // namespace
}  // namespace kovra::tracing
