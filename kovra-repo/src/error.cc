/*
 * Builds repository errors and renders them as text: each kind selects a format pattern, and
 * message fills it with the stored parts.
 */
#include "kovra/repo/error.h"

#include <fmt/format.h>

namespace kovra::repo {

std::string_view describe(RepoErrorKind kind) {
  switch (kind) {
    case RepoErrorKind::Config: return "repository config: {}";
    case RepoErrorKind::Transport: return "repository transport: {}";
    case RepoErrorKind::Status: return "repository {} failed: HTTP {} {}";
    case RepoErrorKind::Protocol: return "repository protocol: {}";
    case RepoErrorKind::Integrity: return "repository integrity: {}";
    case RepoErrorKind::Io: return "repository io: {}";
  }
  // Reached for a value outside the listed kinds; it has one placeholder, like the patterns
  // message fills with text_ alone.
  return "repository error: {}";
}

RepoError RepoError::status(std::string what, uint16_t status, std::string detail) {
  RepoError e(RepoErrorKind::Status, std::move(detail));
  e.what_ = std::move(what);
  e.status_ = status;
  return e;
}

RepoError RepoError::io(std::error_code code) { return io(code, code.message()); }

RepoError RepoError::io(std::error_code code, std::string text) {
  RepoError e(RepoErrorKind::Io, std::move(text));
  e.io_ = code;
  return e;
}

// Status is the one pattern with three placeholders: "GET k", 503 and "SlowDown" give "repository
// GET k failed: HTTP 503 SlowDown". The pattern is chosen at run time, hence fmt::runtime. Braces
// inside the texts do no harm, as they are arguments.
std::string RepoError::message() const {
  if (kind_ == RepoErrorKind::Status) {
    return fmt::format(fmt::runtime(describe(kind_)), what_, status_, text_);
  }
  return fmt::format(fmt::runtime(describe(kind_)), text_);
}

}  // namespace kovra::repo
