// Filter directives: "level", "target=level" and "target" (all levels of that target), separated
// by commas. An event is enabled by the directive with the longest target that is a prefix of the
// event's target (a directive without target matches every target); no match disables it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/tracing/tracing.h"

namespace kovra::tracing {

class Filter {
 public:
  // One directive; `level` 0 means "off".
  struct Directive {
    std::string target;
    int level;
  };

  // Every comma-separated part must parse (empty parts are ignored); nullopt otherwise.
  static std::optional<Filter> parse_strict(std::string_view text);
  // Parts that do not parse are skipped; `fallback` applies when nothing parses.
  static Filter parse_lenient(std::string_view text, Level fallback);
  static std::optional<Directive> parse_directive(std::string_view text);

  void add(Directive directive);
  bool enabled(Level level, std::string_view target) const;
  bool empty() const { return directives_.empty(); }

 private:
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace kovra::tracing
