/*
 * Runs a gRPC server that answers by script whatever method is called, without generated service
 * code. Generic creates a CallReactor for each call; it reads one request, records it and picks an
 * answer: the front of the method's queue, else its standing script, with a handler filling in
 * when that leaves a plain empty success. FakeDaemon and the reactors share one State, whose mutex
 * guards the scripts and the call record, while each reactor has its own mutex for the progress of
 * its answer. parse_script builds the same scripts from JSON.
 */
#include "kovra/node_agent/testing/fake_daemon.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <stop_token>

#include "kovra/base/sync/task_group.h"

namespace kovra::node_agent::testing {

struct FakeDaemon::State {
  mutable std::mutex mu;
  std::map<std::string, MethodScript> scripts;
  // One-shot scripts, used up in order before the standing script applies again.
  std::map<std::string, std::deque<MethodScript>> queued;
  // Shared pointers let a call run its handler after `mu` is released, even if handle() replaces
  // it meanwhile.
  std::map<std::string, std::shared_ptr<const FakeDaemon::Handler>> handlers;
  std::vector<RecordedCall> calls;
  kovra::sync::TaskGroup delayed;  // the delayed answers; stopped and joined by ~FakeDaemon
};

namespace {

// A buffer that cannot be dumped gives an empty string, just like an empty message.
std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// One call: reads the request, then answers by the script its method has now.
class CallReactor : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(std::shared_ptr<FakeDaemon::State> state, std::string method)
      : state_(std::move(state)), method_(std::move(method)) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      finish_once(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
      return;
    }
    MethodScript script;
    request_bytes_ = to_string(request_);
    {
      std::lock_guard lock(state_->mu);
      // Recorded before any answer, so calls that hang, fail or wait are counted too.
      state_->calls.push_back({method_, request_bytes_});
      if (auto h = state_->handlers.find(method_); h != state_->handlers.end()) handler_ = h->second;
      // With one queued failure and a standing response, the first call fails and the second gets
      // the response.
      if (auto q = state_->queued.find(method_); q != state_->queued.end() && !q->second.empty()) {
        script = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto it = state_->scripts.find(method_); it != state_->scripts.end()) {
        script = it->second;
      }
    }
    if (script.hang && !script.stream) return;  // answered only by cancellation
    if (script.delay.count() > 0) {
      // During the delay the call may be cancelled and OnDone may run; without this second
      // reference the task would use a deleted reactor.
      refs_.fetch_add(1);  // the delayed answer keeps the reactor alive
      auto started = state_->delayed.spawn("fake-delay", [this, script](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is never true, so only the full delay or a stop request ends the wait.
        cv.wait_for(lock, stop, script.delay, [] { return false; });
        // A stop comes after the server's shutdown, which has cancelled the call already.
        if (!stop.stop_requested()) answer(script);
        release();
      });
      // No task will run, so this thread answers at once and gives back the reference taken for
      // it.
      if (!started) {
        answer(script);
        release();
      }
      return;
    }
    answer(script);
  }

  void OnCancel() override {
    std::lock_guard lock(mu_);
    if (writing_) return;  // the write fails and finishes the call
    finish_locked(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok) {
      finish_locked(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      return;
    }
    // The next message starts only when the last one is done, as gRPC allows one outstanding write
    // per stream.
    if (script_.stream) write_next_locked();
  }

  void OnDone() override {
    { std::lock_guard lock(mu_); }  // whoever still holds the lock is done with this reactor
    release();
  }

 private:
  void release() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }

  void answer(MethodScript script) {
    // A handler is asked only when the script is a success with no response and no stream, so a
    // scripted failure or response wins over it. It runs before mu_ is taken, so a slow handler
    // does not block OnCancel.
    if (handler_ && script.code == grpc::StatusCode::OK && script.response.empty() && !script.stream) {
      grpc::Status st = (*handler_)(request_bytes_, script.response);
      if (!st.ok()) {
        script.code = st.error_code();
        script.message = st.error_message();
      }
    }
    std::lock_guard lock(mu_);
    // A cancellation during the delay or the handler may already have finished the call, and a
    // call may be finished only once.
    if (finished_) return;
    script_ = std::move(script);
    if (script_.stream) {
      write_next_locked();
      return;
    }
    if (script_.code != grpc::StatusCode::OK) {
      finish_locked(grpc::Status(script_.code, script_.message));
      return;
    }
    finished_ = true;
    grpc::Slice slice(script_.response);
    // Kept in a member because the buffer must stay alive until gRPC has completed the write.
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // The next message of a stream script, or its end.
  void write_next_locked() {
    if (finished_) return;
    if (next_ < script_.stream->size()) {
      grpc::Slice slice((*script_.stream)[next_++]);
      response_ = grpc::ByteBuffer(&slice, 1);
      writing_ = true;
      StartWrite(&response_);
      return;
    }
    // A stream that hangs delivers its messages first and then stays open.
    if (script_.hang) return;  // answered only by cancellation
    finish_locked(script_.code == grpc::StatusCode::OK ? grpc::Status::OK : grpc::Status(script_.code, script_.message));
  }

  void finish_once(grpc::Status status) {
    std::lock_guard lock(mu_);
    finish_locked(std::move(status));
  }

  // Needs mu_ held. The first status wins and later ones are dropped.
  void finish_locked(grpc::Status status) {
    if (finished_) return;
    finished_ = true;
    Finish(std::move(status));
  }

  std::shared_ptr<FakeDaemon::State> state_;
  std::string method_;
  grpc::ByteBuffer request_;
  std::string request_bytes_;
  std::shared_ptr<const FakeDaemon::Handler> handler_;  // answers when the script does not
  std::mutex mu_;
  MethodScript script_;     // the script being answered
  size_t next_ = 0;         // next stream message to send
  bool writing_ = false;    // a write is outstanding
  bool finished_ = false;   // Finish (or the final write) was started
  grpc::ByteBuffer response_;
  // The initial reference belongs to gRPC and is given back in OnDone.
  std::atomic<int> refs_{1};
};

class Generic : public grpc::CallbackGenericService {
 public:
  explicit Generic(std::shared_ptr<FakeDaemon::State> state) : state_(std::move(state)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // Not owned here: the reactor deletes itself when its last reference is released.
    return new CallReactor(state_, ctx->method());
  }

 private:
  std::shared_ptr<FakeDaemon::State> state_;
};

}  // namespace

FakeDaemon::FakeDaemon(const std::string& address)
    : state_(std::make_shared<State>()), generic_(std::make_unique<Generic>(state_)) {
  grpc::ServerBuilder builder;
  int port = 0;
  // With port 0 the system picks a free one and `port` receives it.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(generic_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) throw std::runtime_error("fake daemon could not listen on " + address);
  // Searching from the right keeps the colons of an IPv6 host: "[::1]:0" on port 41234 becomes
  // "[::1]:41234".
  address_ = address.substr(0, address.rfind(':')) + ":" + std::to_string(port);
}

FakeDaemon::~FakeDaemon() {
  // Hung calls end by cancellation when the deadline passes.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  server_->Wait();
  // Tasks still waiting out a delay wake on this stop and only release their reactor.
  state_->delayed.stop_and_join();
}

void FakeDaemon::script(const std::string& method, MethodScript script) {
  std::lock_guard lock(state_->mu);
  state_->scripts[method] = std::move(script);
}

void FakeDaemon::respond(const std::string& method, const google::protobuf::Message& response) {
  MethodScript s;
  // A message holding only default values serializes to an empty string, so a handler set for the
  // method still answers.
  s.response = response.SerializeAsString();
  script(method, std::move(s));
}

void FakeDaemon::fail(const std::string& method, grpc::StatusCode code, std::string message) {
  MethodScript s;
  s.code = code;
  s.message = std::move(message);
  script(method, std::move(s));
}

void FakeDaemon::clear(const std::string& method) {
  std::lock_guard lock(state_->mu);
  // Removes the standing script only; queued scripts and the handler stay in force.
  state_->scripts.erase(method);
}

void FakeDaemon::handle(const std::string& method, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[method] = std::make_shared<const Handler>(std::move(handler));
}

void FakeDaemon::queue(const std::string& method, MethodScript script) {
  std::lock_guard lock(state_->mu);
  state_->queued[method].push_back(std::move(script));
}

std::vector<RecordedCall> FakeDaemon::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

size_t FakeDaemon::count(const std::string& method) const {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  for (const auto& c : state_->calls) n += c.method == method;
  return n;
}

// Maps each method path to its script. Malformed JSON, an unknown method or a message that does
// not fit its type throws, but the method is looked up only when there is a message to encode.
std::map<std::string, MethodScript> parse_script(const std::string& json_text) {
  auto doc = nlohmann::json::parse(json_text);
  std::map<std::string, MethodScript> out;
  // Messages made from its prototypes must not outlive the factory, so it sits outside the loop.
  google::protobuf::DynamicMessageFactory factory;
  for (const auto& [method, entry] : doc.items()) {
    MethodScript s;
    s.code = static_cast<grpc::StatusCode>(entry.value("code", 0));
    s.message = entry.value("message", "");
    s.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
    s.hang = entry.value("hang", false);
    // A response message in its JSON form, encoded with the method's output type.
    auto encode = [&](const nlohmann::json& message) {
      // "/pkg.Service/Method" names the method "pkg.Service.Method".
      std::string full = method.substr(1);
      full[full.find('/')] = '.';
      // The generated pool knows only schemas compiled into the program.
      const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(full);
      if (desc == nullptr) throw std::runtime_error("unknown method " + method);
      std::unique_ptr<google::protobuf::Message> msg(factory.GetPrototype(desc->output_type())->New());
      auto status = google::protobuf::util::JsonStringToMessage(message.dump(), msg.get());
      if (!status.ok()) throw std::runtime_error("bad response for " + method + ": " + status.ToString());
      return msg->SerializeAsString();
    };
    if (entry.contains("response")) s.response = encode(entry["response"]);
    if (entry.contains("stream")) {
      // An empty "stream" list still counts as a stream: the call ends with its code and no
      // message.
      s.stream.emplace();
      for (const auto& message : entry["stream"]) s.stream->push_back(encode(message));
    }
    out[method] = std::move(s);
  }
  return out;
}

}  // namespace kovra::node_agent::testing
