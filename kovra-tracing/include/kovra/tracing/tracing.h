// Process-wide structured logging: events are a message plus named fields, with a level and a
// target (the emitting module's path, e.g. "kovra_vmm::store"). `init` installs the one
// subscriber that filters events by directives (filter.h) and writes them to standard output:
// text lines when standard output is a terminal (coloured unless NO_COLOR is set to a non-empty
// value), otherwise one JSON object per line, so a log that goes to a file or a service manager
// holds nothing but JSON lines.
//
// Both set-ups also route the gRPC library's own records into the log (target "grpc", level
// TRACE, fields severity, file and line) instead of the library's lines on standard error, and
// write one WARN event (target "kovra_tracing", fields variable, directive and filter: the filter
// that applies instead) for each unknown directive in SPDLOG_LEVEL, whatever the filter. An empty
// SPDLOG_LEVEL counts as unset.
// Events emitted before `init` (or in programs that never call it) are dropped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kovra::tracing {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named field of an event. Strings are copied, so temporaries are safe to pass.
class Field {
 public:
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;

  Field(std::string_view name, std::string_view v) : name_(name), value_(std::string(v)) {}
  Field(std::string_view name, const std::string& v) : name_(name), value_(v) {}
  Field(std::string_view name, const char* v) : name_(name), value_(std::string(v)) {}
  Field(std::string_view name, bool v) : name_(name), value_(v) {}
  Field(std::string_view name, double v) : name_(name), value_(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Field(std::string_view name, T v) : name_(name), value_(static_cast<int64_t>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Field(std::string_view name, T v) : name_(name), value_(static_cast<uint64_t>(v)) {}

  std::string_view name() const { return name_; }
  const Value& value() const { return value_; }

 private:
  std::string_view name_;
  Value value_;
};

using Fields = std::initializer_list<Field>;

// Installs the process-wide subscriber. The filter comes from SPDLOG_LEVEL when it is set and
// every directive in it parses; otherwise (with a warning for each unknown directive) from
// `default_directive`, parsed leniently (parts that do not parse are skipped; ERROR applies when
// nothing parses). Each of `extra_directives` that parses is added in both cases. Throws
// std::logic_error("Unable to install global subscriber") when a subscriber is already installed.
void init(std::string_view default_directive, const std::vector<std::string>& extra_directives = {});

// The storage node daemon's set-up. Output as `init`. SPDLOG_LEVEL is parsed leniently (each
// directive that does not parse is skipped with its warning); when it is unset, empty or yields
// no directive, only ERROR events are written. Throws like `init`.
void init_stor_node();

// True when an event of `level` for `target` would be written. Cheap; use it to skip building
// expensive fields on hot paths.
bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, fields);
}

}  // namespace kovra::tracing
