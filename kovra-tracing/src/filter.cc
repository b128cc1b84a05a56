/*
 * Turns comma-separated directives such as "warn,kovra_stor=debug" into a list and decides from it
 * whether an event of a given level and target passes. parse sorts the parts into known and
 * unknown; parse_strict and parse_lenient build on it and differ in how they treat bad parts. add
 * keeps directives_ ordered from the longest target to the shortest, and enabled depends on that
 * order because it stops at the first match.
 */
#include "kovra/tracing/filter.h"

#include <algorithm>
#include <cctype>

namespace kovra::tracing {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Higher numbers admit more: enabled passes an event whose level is at most this number, so 3
// admits error, warn and info.
std::optional<int> parse_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

// A module path of this system or the gRPC library's target: a directive naming anything else
// would match no event and, alone, silence every one.
bool valid_target(std::string_view t) {
  return (t.starts_with("kovra") || t.starts_with("grpc")) && std::ranges::all_of(t, [](unsigned char c) {
           return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
         });
}

}  // namespace

std::optional<Filter::Directive> Filter::parse_directive(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // Levels are tried first, so a bare "info" becomes a catch-all: its empty target is a prefix
    // of every target.
    if (auto level = parse_level(text)) return Directive{"", *level};
    if (valid_target(text)) return Directive{std::string(text), 5};
    return std::nullopt;
  }
  auto target = trim(text.substr(0, eq));
  auto level = parse_level(trim(text.substr(eq + 1)));
  // An empty target fails valid_target, so "=info" is refused rather than read as a catch-all.
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

Filter::Parsed Filter::parse(std::string_view text) {
  Parsed out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    auto part = trim(text.substr(start, end - start));
    if (!part.empty()) {
      if (auto d = parse_directive(part)) {
        out.filter.add(std::move(*d));
        out.known.emplace_back(part);
      } else {
        out.unknown.emplace_back(part);
      }
    }
    start = end + 1;
  }
  return out;
}

std::optional<Filter> Filter::parse_strict(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed.unknown.empty()) return std::nullopt;
  return std::move(parsed.filter);
}

Filter Filter::parse_lenient(std::string_view text, Level fallback) {
  Filter f = parse(text).filter;
  // An empty filter would reject every event, so the fallback becomes the catch-all.
  if (f.empty()) f.add({"", static_cast<int>(fallback)});
  return f;
}

void Filter::add(Directive directive) {
  // A later directive for the same target replaces the earlier one.
  std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
  // Targets of equal length keep their insertion order, which cannot matter: two different ones
  // are never both prefixes of the same target.
  auto pos = std::ranges::find_if(directives_, [&](const Directive& d) { return d.target.size() < directive.target.size(); });
  directives_.insert(pos, std::move(directive));
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // With "debug,kovra_stor::engine=off" the engine target meets its own 0 before the catch-all's
    // 4.
    if (target.starts_with(d.target)) return static_cast<int>(level) <= d.level;
  }
  return false;
}

}  // namespace kovra::tracing
