// Filter directives: "level", "target=level" and "target" (all levels of that target), separated
// by commas. Levels are off, error, warn, info, debug and trace (any case). A target is a module
// path of this system (it starts with "kovra", e.g. "kovra_stor::engine") or "grpc", the gRPC
// library's own records; anything else, such as "warning" or "verbose", is an unknown directive.
// An event is enabled by the directive with the longest target that is a prefix of the event's
// target (a directive without target matches every target); no match disables it.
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

  // The directives that parse and the parts that do not (trimmed), in order; empty parts are
  // ignored.
  struct Parsed;
  static Parsed parse(std::string_view text);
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

struct Filter::Parsed {
  Filter filter;
  std::vector<std::string> known;    // the parts that parsed
  std::vector<std::string> unknown;  // the parts that did not
};

}  // namespace kovra::tracing
