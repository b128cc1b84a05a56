// A scriptable gRPC daemon for tests: it answers every method of every service it is
// asked (VmService, PodService, StorAgentService, StorNodeService, NetService, ...)
// with what its script says for that method path: a status, a delay, a hang until the
// call is cancelled, and the response message, or for a server stream a list of
// messages sent one by one before the status (or before the hang). Unscripted methods
// answer OK with an empty message. Every call is logged with its request bytes.
//
// A method has one standing script and a queue: each call takes the oldest queued
// script of its method, and the standing one once the queue is empty.
//
// A method can also be answered by code (`handle`): a call whose script sets no status,
// response or stream is answered by its handler, after the script's delay; a scripted
// status, response, stream or hang still wins over the handler.
//
// Runs in-process (FakeDaemon) or as a process (kovra-fake-daemon, see main.cc).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

namespace kovra::node_agent::testing {

struct MethodScript {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;                      // status message when code is not OK
  std::chrono::milliseconds delay{0};       // wait before answering
  bool hang = false;                        // never answer; end only when cancelled
  std::string response;                     // serialized response message
  // Server stream: the serialized messages sent in order, then the status (or, with
  // `hang`, nothing more until the call is cancelled). Without it the call is answered
  // like a unary one, with `response`.
  std::optional<std::vector<std::string>> stream;
};

// A stream script from messages: they are sent in order, then `code` and `message`.
template <typename M>
MethodScript stream_script(const std::vector<M>& messages, grpc::StatusCode code = grpc::StatusCode::OK,
                           std::string message = {}) {
  MethodScript s;
  s.code = code;
  s.message = std::move(message);
  s.stream.emplace();
  for (const auto& m : messages) s.stream->push_back(m.SerializeAsString());
  return s;
}

struct RecordedCall {
  std::string method;   // "/kovra.storage.StorNodeService/Info"
  std::string request;  // serialized request message
};

class FakeDaemon {
 public:
  // Listens on `address` ("127.0.0.1:0" picks a free port).
  explicit FakeDaemon(const std::string& address = "127.0.0.1:0");
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::string address() const { return address_; }
  std::string url() const { return "http://" + address_; }

  void script(const std::string& method, MethodScript script);
  // Answers the next call of `method` with `script`, ahead of its standing script;
  // queued answers are used once each, in the order queued.
  void queue(const std::string& method, MethodScript script);
  void respond(const std::string& method, const google::protobuf::Message& response);
  void fail(const std::string& method, grpc::StatusCode code, std::string message);
  // Drops the standing script of `method` (its queue stays).
  void clear(const std::string& method);

  // Answers calls of `method` with code: it gets the serialized request and fills the
  // serialized response, or returns the status to answer with. Runs on the server's
  // threads, one call at a time per call but calls of any method concurrently.
  using Handler = std::function<grpc::Status(const std::string& request, std::string& response)>;
  void handle(const std::string& method, Handler handler);

  std::vector<RecordedCall> calls() const;
  size_t count(const std::string& method) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<grpc::CallbackGenericService> generic_;  // outlives the server
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
};

// Reads a script from JSON: an object whose keys are method paths and whose values
// hold "code", "message", "delay_ms", "hang", "response" (the response message in
// its JSON form, encoded with the method's output type from the linked schemas) and
// "stream" (an array of such messages: the call is answered as a server stream).
std::map<std::string, MethodScript> parse_script(const std::string& json_text);

}  // namespace kovra::node_agent::testing
