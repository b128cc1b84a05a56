/*
 * Answers a pod agent's gRPC calls from a script and from pods kept in memory. Each handler first
 * goes through begin(), which logs the request, loads the method's part of the script and may end
 * the call there. Unary handlers then change or read pods_ and build their reply in pod_answer()
 * or unary_answer(), while the two streaming ones hand over to stream_items(). One mutex covers
 * the pods and the log; it is not held during a pause, so a hanging call does not block the
 * others.
 */
#include "agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <google/protobuf/util/json_util.h>

namespace kovra::testing::fake_agent {
namespace {

using nlohmann::json;

// The bytes are taken as unsigned; a negative char would index before the digits. 0xe9 becomes
// "e9".
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Parses protobuf JSON into `out`; the status says what was wrong with the script.
grpc::Status from_json(const json& j, google::protobuf::Message& out) {
  // A field name the message does not have is an error too, so a misspelt script shows up as
  // INTERNAL.
  auto st = google::protobuf::util::JsonStringToMessage(j.dump(), &out);
  if (!st.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "fake agent script: " + std::string(st.message()));
  return grpc::Status::OK;
}

// Fields set in `over` replace the same fields of `base` (repeated ones whole).
void overlay(google::protobuf::Message& base, const google::protobuf::Message& over) {
  // ListFields returns only fields that are set. A field without presence counts as unset at its
  // default, so a scripted 0 there leaves the value in `base`.
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  over.GetReflection()->ListFields(over, &fields);
  // MergeFrom alone would append to repeated fields: [a, b] overlaid with [c] would become [a, b,
  // c] and not [c].
  for (const auto* f : fields) base.GetReflection()->ClearField(&base, f);
  base.MergeFrom(over);
}

}  // namespace

// Returns true when the time has passed, false when the caller gave up or stopping_ was set. A
// negative `ms` waits for one of those two without limit; zero returns true without looking at
// them. Both are checked every 5 ms.
bool ScriptedAgent::pause(grpc::ServerContext& ctx, int64_t ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  while (ms < 0 || std::chrono::steady_clock::now() < until) {
    if (ctx.IsCancelled() || stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Writes one JSON line per call, with the request in hex because its bytes are not valid JSON
// text.
void ScriptedAgent::log_call(std::string_view method, const google::protobuf::Message& req) {
  json line = {{"method", method}, {"request", hex(req.SerializeAsString())}};
  std::string text = line.dump() + "\n";
  std::lock_guard l(mu_);
  // Opened for appending on each call and written in one piece under the lock, so lines of
  // overlapping calls do not mix.
  int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// An empty result means the handler goes on with `script` filled in; a status is the final answer.
// The call is logged first, so even one that is refused or hangs is seen. For streams, "hang" and
// "refuse" are left to stream_items(), which applies them after the items.
std::optional<grpc::Status> ScriptedAgent::begin(grpc::ServerContext& ctx, std::string_view method,
                                                 const google::protobuf::Message& req, json& script, bool stream) {
  log_call(method, req);
  json all = json::object();
  // A missing file counts as an empty script, but one that is not a JSON object fails the call.
  if (std::ifstream in(script_); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    all = json::parse(ss.str(), nullptr, false);
    if (all.is_discarded() || !all.is_object()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "fake agent script is not a JSON object");
    }
  }
  script = all.value(std::string(method), json::object());
  if (int64_t delay = script.value("delay_ms", int64_t{0}); delay > 0 && !pause(ctx, delay)) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "gave up");
  }
  if (!stream && script.value("hang", false)) {
    pause(ctx, -1);
    return grpc::Status(grpc::StatusCode::CANCELLED, "gave up");
  }
  if (!stream && script.contains("refuse")) {
    const json& r = script["refuse"];
    // Without a code the refusal is 2, gRPC's UNKNOWN.
    return grpc::Status(static_cast<grpc::StatusCode>(r.value("code", 2)), r.value("message", std::string()));
  }
  return std::nullopt;
}

// Builds the reply in layers, each overriding the one before: the stored pod, "container",
// "long_text_bytes", then "answer". It takes mu_ itself, so handlers call it after their own
// locked section has ended.
grpc::Status ScriptedAgent::pod_answer(const std::string& id, const json& script, one::Pod& resp) {
  {
    std::lock_guard l(mu_);
    auto it = pods_.find(id);
    if (it == pods_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "pod " + id + " not found");
    const PodState& pod = it->second;
    resp.set_id(pod.spec.id());
    resp.set_name(pod.spec.name());
    resp.set_state(pod.state);
    for (const auto& spec : pod.spec.containers()) {
      auto* c = resp.add_containers();
      c->set_id(spec.id());
      c->set_name(spec.name());
      c->set_image(spec.image());
      // Container states follow the pod's: in a started pod (3) they are 2 with its start time, in
      // a created (1) or stopped (5) one they are 1 with time 0.
      c->set_state(pod.state == 3 ? 2 : 1);
      c->set_started_at(pod.state == 3 ? pod.started_at : 0);
    }
  }
  if (script.contains("container")) {
    one::Container patch;
    if (auto st = from_json(script["container"], patch); !st.ok()) return st;
    for (auto& c : *resp.mutable_containers()) overlay(c, patch);
  }
  // Each container gets two texts of n bytes, so n = 1000000 with two containers makes a reply of
  // about 4 MB.
  if (int64_t n = script.value("long_text_bytes", int64_t{0}); n > 0) {
    for (auto& c : *resp.mutable_containers()) {
      c.set_error_message(std::string(static_cast<size_t>(n), 'e'));
      c.set_result(std::string(static_cast<size_t>(n), 'r'));
    }
  }
  return unary_answer(script, resp);
}

// The script's fields are parsed into a message of their own and then laid over `resp`, so fields
// it does not name keep their default answer.
template <typename M>
grpc::Status ScriptedAgent::unary_answer(const json& script, M& resp) {
  if (!script.contains("answer")) return grpc::Status::OK;
  M over;
  if (auto st = from_json(script["answer"], over); !st.ok()) return st;
  overlay(resp, over);
  return grpc::Status::OK;
}

// Sends the scripted items, then the generated ones, and only then applies "hang" or "refuse".
// Wherever the caller is found to be gone, the call ends through gave_up().
template <typename M>
grpc::Status ScriptedAgent::stream_items(grpc::ServerContext& ctx, std::string_view method, const google::protobuf::Message& req,
                                         const json& script, kovra::rpc::Outbound<M>& out) {
  // The caller went away: noted in the call log, so tests see the cancellation arrive.
  auto gave_up = [&] {
    log_call(std::string(method) + ".cancelled", req);
    return grpc::Status(grpc::StatusCode::CANCELLED, "the caller went away");
  };
  const json items = script.value("answer", json::array());
  const bool endless = script.value("endless", false);
  const uint64_t count = script.value("count", uint64_t{0});
  const json tmpl = script.value("item", json::object());
  M generated;
  if (auto st = from_json(tmpl, generated); !st.ok()) return st;
  // Null for a message type without this field, whose generated items are then all alike.
  const auto* offset = generated.GetDescriptor()->FindFieldByName("next_offset");
  bool first = true;
  // `i` runs on across both kinds of items: with two in "answer" and a count of 3, the generated
  // ones carry next_offset 3, 4 and 5.
  for (uint64_t i = 0;; ++i) {
    M msg;
    if (i < items.size()) {
      if (auto st = from_json(items[i], msg); !st.ok()) return st;
    } else if (endless || i < items.size() + count) {
      // Generated items count their position in `next_offset`.
      msg = generated;
      if (offset != nullptr) msg.GetReflection()->SetUInt64(&msg, offset, i + 1);
    } else {
      break;
    }
    // The pause lies between items, so the first one goes out at once.
    if (!first && !pause(ctx, script.value("item_delay_ms", int64_t{0}))) return gave_up();
    first = false;
    // A failed write means the caller has gone; this is what ends an endless stream that has no
    // delay.
    if (!out.write(msg)) return gave_up();
  }
  // Comes before "refuse", so a script with both never gets to the refusal.
  if (script.value("hang", false)) {
    pause(ctx, -1);
    return gave_up();
  }
  if (script.contains("refuse")) {
    const json& r = script["refuse"];
    return grpc::Status(static_cast<grpc::StatusCode>(r.value("code", 2)), r.value("message", std::string()));
  }
  return grpc::Status::OK;
}

grpc::Status ScriptedAgent::create_pod(grpc::ServerContext& ctx, const one::CreatePodRequest& req, one::Pod& resp) {
  json script;
  // begin() has waited out any delay before the pod is stored, so a call given up during it
  // creates nothing.
  if (auto st = begin(ctx, "CreatePod", req, script, false)) return *st;
  {
    std::lock_guard l(mu_);
    // An id already in use is overwritten: the pod goes back to state 1 and loses its start time.
    pods_[req.id()] = PodState{req, 1, 0};
  }
  return pod_answer(req.id(), script, resp);
}

// Runs `fn` on the pod under the lock and returns false for an unknown id. `fn` must not call
// anything that takes mu_, such as pod_answer() or log_call().
bool ScriptedAgent::change(const std::string& id, const std::function<void(PodState&)>& fn) {
  std::lock_guard l(mu_);
  auto it = pods_.find(id);
  if (it == pods_.end()) return false;
  fn(it->second);
  return true;
}

grpc::Status ScriptedAgent::start_pod(grpc::ServerContext& ctx, const one::StartPodRequest& req, one::Pod& resp) {
  json script;
  if (auto st = begin(ctx, "StartPod", req, script, false)) return *st;
  // The result is not needed: for an unknown pod, pod_answer() returns NOT_FOUND.
  change(req.id(), [](PodState& pod) {
    pod.state = 3;
    pod.started_at = static_cast<uint64_t>(::time(nullptr));
  });
  return pod_answer(req.id(), script, resp);
}

grpc::Status ScriptedAgent::stop_pod(grpc::ServerContext& ctx, const one::StopPodRequest& req, one::Pod& resp) {
  json script;
  if (auto st = begin(ctx, "StopPod", req, script, false)) return *st;
  // An agent that ignores the request answers the pod as it was.
  if (script.value("ignore", false)) return pod_answer(req.id(), script, resp);
  // Stopping an unknown pod succeeds with an empty pod, or with the scripted "answer". With
  // "ignore" set the same call ends in NOT_FOUND, through pod_answer() above.
  if (!change(req.id(), [](PodState& pod) { pod.state = 5; })) return unary_answer(script, resp);
  return pod_answer(req.id(), script, resp);
}

grpc::Status ScriptedAgent::get_pod(grpc::ServerContext& ctx, const one::GetPodRequest& req, one::Pod& resp) {
  json script;
  if (auto st = begin(ctx, "GetPod", req, script, false)) return *st;
  return pod_answer(req.id(), script, resp);
}

grpc::Status ScriptedAgent::sync_pod(grpc::ServerContext& ctx, const one::SyncPodRequest& req, one::Pod& resp) {
  json script;
  if (auto st = begin(ctx, "SyncPod", req, script, false)) return *st;
  change(req.id(), [&](PodState& pod) {
    // A request without containers leaves the list alone; otherwise it replaces the whole list.
    // The pod's state stays, so a container added to a started pod is at once reported as started.
    if (!req.containers().empty()) *pod.spec.mutable_containers() = req.containers();
  });
  return pod_answer(req.id(), script, resp);
}

grpc::Status ScriptedAgent::logs(grpc::ServerContext& ctx, const one::LogsRequest& req,
                                 kovra::rpc::Outbound<one::LogsResponse>& out) {
  json script;
  // The last argument marks a stream, which keeps begin() from hanging or refusing before the
  // items are sent.
  if (auto st = begin(ctx, "Logs", req, script, true)) return *st;
  return stream_items(ctx, "Logs", req, script, out);
}

grpc::Status ScriptedAgent::log_stream(grpc::ServerContext& ctx, const one::LogStreamRequest& req,
                                       kovra::rpc::Outbound<one::LogRecord>& out) {
  json script;
  if (auto st = begin(ctx, "LogStream", req, script, true)) return *st;
  return stream_items(ctx, "LogStream", req, script, out);
}

grpc::Status ScriptedAgent::get_metrics(grpc::ServerContext& ctx, const one::Empty& req, one::Metrics& resp) {
  json script;
  if (auto st = begin(ctx, "GetMetrics", req, script, false)) return *st;
  // Without "answer" in the script the reply is OK with an empty message.
  return unary_answer(script, resp);
}

grpc::Status ScriptedAgent::get_network_info(grpc::ServerContext& ctx, const one::Empty& req, one::NetworkInfo& resp) {
  json script;
  if (auto st = begin(ctx, "GetNetworkInfo", req, script, false)) return *st;
  return unary_answer(script, resp);
}

}  // namespace kovra::testing::fake_agent
