// Error convention shared by every Kovra program.
//
// Each module declares its failure kinds as an enum class together with a
// `describe(Kind)` function (found by argument-dependent lookup) that returns
// the user-visible text of the kind. `Error<Kind>` pairs a kind with the text
// actually shown, which is the kind's text unless the failing call supplied a
// more specific one. Fallible functions return `Result<T, Kind>`.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kovra {

template <typename Kind>
class Error {
 public:
  Error(Kind kind) : kind_(kind), text_(describe(kind)) {}  // NOLINT: implicit by design
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

  friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_ && a.text_ == b.text_; }

 private:
  Kind kind_;
  std::string text_;
};

template <typename T, typename Kind>
using Result = std::expected<T, Error<Kind>>;

// Shorthand for `std::unexpected(Error<Kind>(kind, text))`.
template <typename Kind>
std::unexpected<Error<Kind>> fail(Kind kind) {
  return std::unexpected(Error<Kind>(kind));
}
template <typename Kind>
std::unexpected<Error<Kind>> fail(Kind kind, std::string text) {
  return std::unexpected(Error<Kind>(kind, std::move(text)));
}

// The C library's text for an errno value ("No such file or directory").
std::string errno_text(int err);

}  // namespace kovra
