// Errors of the node agent.
//
// `NodeError` is the error of daemon calls and reconcile passes: a failed gRPC call
// (Rpc, keeping the status so that callers can test its code), a transport failure
// (Connect) or a free text (Other). `ErrorChain` is the error of a whole mode: a
// message with its chain of causes, printed at exit as "Error: ..." and "Caused by:".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "kovra/base/error.h"

namespace kovra::node_agent {

enum class NodeErrorKind { Rpc, Connect, Other };

std::string_view describe(NodeErrorKind kind);

// "Unavailable: connection refused": a status's code name and message.
std::string status_text(const grpc::Status& status);
std::string_view status_code_name(grpc::StatusCode code);

class NodeError : public kovra::Error<NodeErrorKind> {
 public:
  // "daemon RPC failed: <status>"; keeps the status.
  static NodeError rpc(const grpc::Status& status);
  // "cannot reach a daemon: <transport error>".
  static NodeError connect(std::string transport_error);
  // The text itself.
  static NodeError other(std::string text);

  // The status of an Rpc error.
  const std::optional<grpc::Status>& status() const { return status_; }
  // The cause's own text (the status or transport error); none for Other.
  std::optional<std::string> cause() const { return cause_; }
  // "Rpc(<status>)", "Connect(<error>)", "Other(<text>)".
  std::string debug() const;

 private:
  NodeError(NodeErrorKind kind, std::string text, std::optional<std::string> cause,
            std::optional<grpc::Status> status)
      : kovra::Error<NodeErrorKind>(kind, std::move(text)), cause_(std::move(cause)), status_(std::move(status)) {}

  std::optional<std::string> cause_;
  std::optional<grpc::Status> status_;
};

// A message with the messages of its causes, outermost first.
class ErrorChain {
 public:
  explicit ErrorChain(std::string message) { messages_.push_back(std::move(message)); }
  ErrorChain(std::string message, std::vector<std::string> causes);
  static ErrorChain from(const NodeError& error);

  // Wraps this error under an outer message.
  ErrorChain context(std::string outer) &&;

  const std::vector<std::string>& messages() const { return messages_; }
  // The outermost message.
  const std::string& message() const { return messages_.front(); }
  // The whole chain on one line, each cause after ": ".
  std::string joined() const;
  // "Error: <message>" and, with causes, a blank line, "Caused by:" and each cause on
  // its own indented line; ends with a newline.
  std::string report() const;

 private:
  std::vector<std::string> messages_;
};

}  // namespace kovra::node_agent
