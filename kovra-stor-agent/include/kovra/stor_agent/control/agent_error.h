// AgentError: the error of every volume-manager operation of the storage agent. Its message is
// the display text the node agent sees as the gRPC status message; `status_code` is the gRPC
// status the service answers with:
//   NotFound            "{} not found"              5
//   AlreadyExists       "{} already exists"         6
//   InvalidArgument     "invalid argument: {}"      3
//   FailedPrecondition  "failed precondition: {}"   9
//   Engine              "storage engine: {}"        10 for a fenced chunk, else 13
//   Io                  "io: {}"                    13
//   Unimplemented       "not implemented: {}"       12
//   Repository          "repository: {}"            13 for a protocol or integrity fault, else 14
//   Unavailable         "unavailable: {}"           14 (the agent is stopping: ask again later)
// Each text carries one category: an error of another layer put inside one of these carries its
// own words without its category (`detail_of`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/error.h"
#include "kovra/repo/error.h"
#include "kovra/stor/error.h"

namespace kovra::stor_agent {

enum class AgentErrorKind : uint8_t {
  NotFound,
  AlreadyExists,
  InvalidArgument,
  FailedPrecondition,
  Engine,
  Io,
  Unimplemented,
  Repository,
  Unavailable,
};
// The kind's name ("NotFound", ...).
std::string_view describe(AgentErrorKind kind);

class AgentError : public kovra::Error<AgentErrorKind> {
 public:
  static AgentError not_found(std::string_view what);
  static AgentError already_exists(std::string_view what);
  static AgentError invalid_argument(std::string_view text);
  static AgentError failed_precondition(std::string_view text);
  static AgentError engine(const kovra::stor::StorError& error);
  // `text` is the operating-system error's (or the wrapped I/O error's) own text.
  static AgentError io(std::string_view text);
  static AgentError unimplemented(std::string_view text);
  static AgentError repository(const kovra::repo::RepoError& error);
  static AgentError unavailable(std::string_view text);

  // The gRPC status code (numeric) this error is answered with.
  int status_code() const;

 private:
  AgentError(AgentErrorKind kind, std::string text) : kovra::Error<AgentErrorKind>(kind, std::move(text)) {}

  std::optional<kovra::stor::StorErrorKind> stor_kind_;
  std::optional<kovra::repo::RepoErrorKind> repo_kind_;
};

// A storage engine error's own words, without the category its display text begins with ("io
// error: ", "invalid argument: ", ...), for a text that already names its category.
std::string_view detail_of(const kovra::stor::StorError& error);

template <typename T>
using AgentResult = std::expected<T, AgentError>;

}  // namespace kovra::stor_agent
