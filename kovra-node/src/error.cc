/*
 * Gives failures a readable form, from a gRPC status up to a printed report. status_text names the
 * code and adds the message, and NodeError::rpc places that behind a description of the error kind
 * while also keeping it as the cause. ErrorChain::from copies message and cause into a list
 * ordered from outermost to innermost. context puts a new layer in front, and joined or report
 * renders the list.
 */
#include "kovra/node_agent/error.h"

#include <fmt/format.h>

namespace kovra::node_agent {

std::string_view describe(NodeErrorKind kind) {
  switch (kind) {
    case NodeErrorKind::Rpc:
      return "daemon RPC failed";
    case NodeErrorKind::Connect:
      return "cannot reach a daemon";
    case NodeErrorKind::Other:
      return "node agent error";
  }
  // Reached only if kind holds a value outside the enumerators; leaving out a default case lets
  // the compiler warn when one is added.
  return "node agent error";
}

std::string_view status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

std::string status_text(const grpc::Status& status) {
  return fmt::format("{}: {}", status_code_name(status.error_code()), status.error_message());
}

// UNAVAILABLE with the message "down" gives the cause "Unavailable: down" and the message "daemon
// RPC failed: Unavailable: down". The status itself is kept too.
NodeError NodeError::rpc(const grpc::Status& status) {
  std::string cause = status_text(status);
  return NodeError(NodeErrorKind::Rpc, fmt::format("{}: {}", describe(NodeErrorKind::Rpc), cause), cause, status);
}

NodeError NodeError::connect(std::string transport_error) {
  return NodeError(NodeErrorKind::Connect, fmt::format("{}: {}", describe(NodeErrorKind::Connect), transport_error),
                   transport_error, std::nullopt);
}

NodeError NodeError::other(std::string text) { return NodeError(NodeErrorKind::Other, std::move(text), std::nullopt, std::nullopt); }

// Dereferencing cause_ relies on rpc and connect setting it. An error made by other has none, so
// that case prints the message instead.
std::string NodeError::debug() const {
  switch (kind()) {
    case NodeErrorKind::Rpc:
      return fmt::format("Rpc({})", *cause_);
    case NodeErrorKind::Connect:
      return fmt::format("Connect({})", *cause_);
    case NodeErrorKind::Other:
      return fmt::format("Other(\"{}\")", message());
  }
  return message();
}

// The message always takes the first slot, so a chain built here has at least one entry, as report
// needs for its call to front.
ErrorChain::ErrorChain(std::string message, std::vector<std::string> causes) {
  messages_.push_back(std::move(message));
  for (auto& c : causes) messages_.push_back(std::move(c));
}

ErrorChain ErrorChain::from(const NodeError& error) {
  if (auto cause = error.cause()) return ErrorChain(error.message(), {*cause});
  return ErrorChain(error.message());
}

// Callable only on an rvalue, because it moves the chain out. The former first message becomes the
// first cause of the new one.
ErrorChain ErrorChain::context(std::string outer) && {
  messages_.insert(messages_.begin(), std::move(outer));
  return std::move(*this);
}

std::string ErrorChain::joined() const {
  std::string out;
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (i) out += ": ";
    out += messages_[i];
  }
  return out;
}

// Entries "a" and "b" print "Error: a", an empty line, "Caused by:" and an indented "b". A single
// entry prints just the first line.
std::string ErrorChain::report() const {
  std::string out = fmt::format("Error: {}\n", messages_.front());
  if (messages_.size() > 1) {
    out += "\nCaused by:\n";
    for (size_t i = 1; i < messages_.size(); ++i) out += fmt::format("    {}\n", messages_[i]);
  }
  return out;
}

}  // namespace kovra::node_agent
