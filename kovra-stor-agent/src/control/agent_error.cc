/*
 * Builds AgentError values out of agent, storage engine and repository failures, and turns each
 * into a numeric status code. Each factory sets a kind and puts a fixed phrase into the message.
 * Errors taken over from the engine or the repository also keep their original kind, because
 * status_code() needs it to choose between codes.
 */
#include "kovra/stor_agent/control/agent_error.h"

#include <fmt/format.h>

namespace kovra::stor_agent {

std::string_view describe(AgentErrorKind kind) {
  switch (kind) {
    case AgentErrorKind::NotFound: return "NotFound";
    case AgentErrorKind::AlreadyExists: return "AlreadyExists";
    case AgentErrorKind::InvalidArgument: return "InvalidArgument";
    case AgentErrorKind::FailedPrecondition: return "FailedPrecondition";
    case AgentErrorKind::Engine: return "Engine";
    case AgentErrorKind::Io: return "Io";
    case AgentErrorKind::Unimplemented: return "Unimplemented";
    case AgentErrorKind::Repository: return "Repository";
    case AgentErrorKind::Unavailable: return "Unavailable";
  }
  // Reached only by a value outside the cases above, such as one cast from an integer.
  return "Unknown";
}

AgentError AgentError::not_found(std::string_view what) {
  return AgentError(AgentErrorKind::NotFound, fmt::format("{} not found", what));
}

AgentError AgentError::already_exists(std::string_view what) {
  return AgentError(AgentErrorKind::AlreadyExists, fmt::format("{} already exists", what));
}

AgentError AgentError::invalid_argument(std::string_view text) {
  return AgentError(AgentErrorKind::InvalidArgument, fmt::format("invalid argument: {}", text));
}

AgentError AgentError::failed_precondition(std::string_view text) {
  return AgentError(AgentErrorKind::FailedPrecondition, fmt::format("failed precondition: {}", text));
}

// Only the kind and the message text are taken from the engine error. The stored kind is what lets
// status_code() tell a fenced store from other engine failures.
AgentError AgentError::engine(const kovra::stor::StorError& error) {
  AgentError e(AgentErrorKind::Engine, fmt::format("storage engine: {}", error.message()));
  e.stor_kind_ = error.kind();
  return e;
}

AgentError AgentError::io(std::string_view text) { return AgentError(AgentErrorKind::Io, fmt::format("io: {}", text)); }

AgentError AgentError::unimplemented(std::string_view text) {
  return AgentError(AgentErrorKind::Unimplemented, fmt::format("not implemented: {}", text));
}

AgentError AgentError::repository(const kovra::repo::RepoError& error) {
  AgentError e(AgentErrorKind::Repository, fmt::format("repository: {}", error.message()));
  e.repo_kind_ = error.kind();
  return e;
}

AgentError AgentError::unavailable(std::string_view text) {
  return AgentError(AgentErrorKind::Unavailable, fmt::format("unavailable: {}", text));
}

// Drops the category phrase from an engine message so that a caller can put its own in front: for
// kind Io, "io error: disk gone" becomes "disk gone". The result is a view, not a copy, so it must
// be used while the error is alive.
std::string_view detail_of(const kovra::stor::StorError& error) {
  std::string_view text = error.message();
  std::string_view category;
  switch (error.kind()) {
    case kovra::stor::StorErrorKind::Io: category = "io error: "; break;
    case kovra::stor::StorErrorKind::InvalidArgument: category = "invalid argument: "; break;
    case kovra::stor::StorErrorKind::OutOfSpace: category = "storage full: "; break;
    case kovra::stor::StorErrorKind::Unsupported: category = "operation not supported by this store: "; break;
    default: break;
  }
  // Kinds without a category, and messages that don't begin with theirs, pass through whole.
  if (!category.empty() && text.starts_with(category)) text.remove_prefix(category.size());
  return text;
}

int AgentError::status_code() const {
  switch (kind()) {
    case AgentErrorKind::NotFound: return 5;
    case AgentErrorKind::AlreadyExists: return 6;
    case AgentErrorKind::InvalidArgument: return 3;
    case AgentErrorKind::FailedPrecondition: return 9;
    case AgentErrorKind::Engine: return stor_kind_ == kovra::stor::StorErrorKind::Fenced ? 10 : 13;
    case AgentErrorKind::Io: return 13;
    case AgentErrorKind::Unimplemented: return 12;
    case AgentErrorKind::Repository:
      // Protocol and Integrity failures give 13; every other repository kind gives 14, the same
      // code as Unavailable.
      return repo_kind_ == kovra::repo::RepoErrorKind::Protocol || repo_kind_ == kovra::repo::RepoErrorKind::Integrity
                 ? 13
                 : 14;
    case AgentErrorKind::Unavailable: return 14;
  }
  return 13;
}

}  // namespace kovra::stor_agent
