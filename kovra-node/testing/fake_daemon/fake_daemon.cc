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
  std::map<std::string, std::deque<MethodScript>> queued;
  std::vector<RecordedCall> calls;
  kovra::sync::TaskGroup delayed;  // the delayed answers; stopped and joined by ~FakeDaemon
};

namespace {

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

class UnaryReactor : public grpc::ServerGenericBidiReactor {
 public:
  UnaryReactor(std::shared_ptr<FakeDaemon::State> state, std::string method)
      : state_(std::move(state)), method_(std::move(method)) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      finish_once(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
      return;
    }
    MethodScript script;
    {
      std::lock_guard lock(state_->mu);
      state_->calls.push_back({method_, to_string(request_)});
      if (auto q = state_->queued.find(method_); q != state_->queued.end() && !q->second.empty()) {
        script = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto it = state_->scripts.find(method_); it != state_->scripts.end()) {
        script = it->second;
      }
    }
    if (script.hang) return;  // answered only by cancellation
    if (script.delay.count() > 0) {
      refs_.fetch_add(1);  // the delayed answer keeps the reactor alive
      auto started = state_->delayed.spawn("fake-delay", [this, script](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, script.delay, [] { return false; });
        // A stop comes after the server's shutdown, which has cancelled the call already.
        if (!stop.stop_requested()) answer(script);
        release();
      });
      if (!started) {
        answer(script);
        release();
      }
      return;
    }
    answer(script);
  }

  void OnCancel() override { finish_once(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled")); }
  void OnWriteDone(bool) override {}
  void OnDone() override { release(); }

 private:
  void release() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }

  void answer(const MethodScript& script) {
    if (script.code != grpc::StatusCode::OK) {
      finish_once(grpc::Status(script.code, script.message));
      return;
    }
    if (finished_.exchange(true)) return;
    grpc::Slice slice(script.response);
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void finish_once(grpc::Status status) {
    if (finished_.exchange(true)) return;
    Finish(std::move(status));
  }

  std::shared_ptr<FakeDaemon::State> state_;
  std::string method_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::atomic<bool> finished_{false};
  std::atomic<int> refs_{1};
};

class Generic : public grpc::CallbackGenericService {
 public:
  explicit Generic(std::shared_ptr<FakeDaemon::State> state) : state_(std::move(state)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new UnaryReactor(state_, ctx->method());
  }

 private:
  std::shared_ptr<FakeDaemon::State> state_;
};

}  // namespace

FakeDaemon::FakeDaemon(const std::string& address)
    : state_(std::make_shared<State>()), generic_(std::make_unique<Generic>(state_)) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(generic_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) throw std::runtime_error("fake daemon could not listen on " + address);
  address_ = address.substr(0, address.rfind(':')) + ":" + std::to_string(port);
}

FakeDaemon::~FakeDaemon() {
  // Hung calls end by cancellation when the deadline passes.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  server_->Wait();
  state_->delayed.stop_and_join();
}

void FakeDaemon::script(const std::string& method, MethodScript script) {
  std::lock_guard lock(state_->mu);
  state_->scripts[method] = std::move(script);
}

void FakeDaemon::respond(const std::string& method, const google::protobuf::Message& response) {
  MethodScript s;
  s.response = response.SerializeAsString();
  script(method, std::move(s));
}

void FakeDaemon::fail(const std::string& method, grpc::StatusCode code, std::string message) {
  MethodScript s;
  s.code = code;
  s.message = std::move(message);
  script(method, std::move(s));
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

std::map<std::string, MethodScript> parse_script(const std::string& json_text) {
  auto doc = nlohmann::json::parse(json_text);
  std::map<std::string, MethodScript> out;
  google::protobuf::DynamicMessageFactory factory;
  for (const auto& [method, entry] : doc.items()) {
    MethodScript s;
    s.code = static_cast<grpc::StatusCode>(entry.value("code", 0));
    s.message = entry.value("message", "");
    s.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
    s.hang = entry.value("hang", false);
    if (entry.contains("response")) {
      // "/pkg.Service/Method" names the method "pkg.Service.Method".
      std::string full = method.substr(1);
      full[full.find('/')] = '.';
      const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(full);
      if (desc == nullptr) throw std::runtime_error("unknown method " + method);
      std::unique_ptr<google::protobuf::Message> msg(factory.GetPrototype(desc->output_type())->New());
      auto status = google::protobuf::util::JsonStringToMessage(entry["response"].dump(), msg.get());
      if (!status.ok()) throw std::runtime_error("bad response for " + method + ": " + status.ToString());
      s.response = msg->SerializeAsString();
    }
    out[method] = std::move(s);
  }
  return out;
}

}  // namespace kovra::node_agent::testing
