// The JSON-line command protocol of kovra-fake-cplane, and the test side that starts
// the process and speaks it.
//
// Commands (one object per line; every answer is one object, {"error": ...} on failure):
//   {"op":"info"}                                -> bootstrap_port, ca_pem, fingerprint
//   {"op":"token"}                               -> token
//   {"op":"listen","mode":M,"cert":C}            -> port (M: mtls|plain|stall|close;
//                                                   C: good|wrong_name|wrong_ca)
//   {"op":"script","identify":b,"report":b,"health_ms":n}
//   {"op":"tunnel_endpoint","value":"host:port"}
//   {"op":"ca_answer","body":s|null}  {"op":"redeem_answer","body":s|null,"status":n}
//   {"op":"stats"}                               -> ca_requests, redeem_requests, sessions
//   {"op":"accepted","port":n}                   -> count
//   {"op":"wait_sessions","count":n,"timeout_ms":n} -> id
//   {"op":"wait_end","id":n,"timeout_ms":n}      -> the session
//   {"op":"identify"} {"op":"health"}            -> the response in its JSON form
//   {"op":"push","assignment":{...}}             -> the acknowledgement
//   {"op":"renew_cert"}                          -> csr_pem
//   {"op":"sign","csr_pem":s}                    -> cert_pem
//   {"op":"install_cert","cert_pem":s}           -> code, message
//   {"op":"reports","min":n,"timeout_ms":n}      -> reports (JSON forms)
//   {"op":"close"}                               -> closed
//   {"op":"console","vm_id":s,"data":s,"expect":s,"timeout_ms":n}
//                                                -> found, vm_ids_empty, output, code, message
//   {"op":"begin_adoption","raft_id":n}          -> seal_pubkey (hex), raft_csr_pem
//   {"op":"install_adoption","seal_pubkey":hex,"raft_csr_pem":s,"kek":hex,
//    "fingerprint":s (default: the KEK's own),"tamper":T}
//                                                -> code, message, kek_fingerprint
//     (the KEK sealed to seal_pubkey, the request signed by our CA; T spoils the
//      request: short_pubkey, nonce11, nonce13, short_sealed)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/util/json_util.h>

#include "kovra/base/text.h"
#include "kovra/testing/fake_cplane.h"

namespace kovra::testing {
namespace {

using nlohmann::json;

// Goes through protobuf's JSON text and parses it back, so that a message sits in an answer as an
// object and not as a quoted string.
json proto_json(const google::protobuf::Message& m) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  // Without this the printer would turn a field such as csr_pem into csrPem.
  options.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &text, options);
  return json::parse(text);
}

// The numeric gRPC code goes beside the text, so a test can compare it: a NOT_FOUND arrives as
// code 5. Errors found on this side carry "error" alone.
json status_error(const grpc::Status& st) {
  return {{"error", st.error_message()}, {"code", static_cast<int>(st.error_code())}};
}

// Used by both "stats" and "wait_end", so a session looks the same in either answer.
json session_json(const SessionInfo& s) {
  return {{"id", s.id},   {"port", s.listener_port}, {"peer", s.peer_common_name}, {"open", s.open},
          {"end", s.end}, {"lasted_secs", s.lasted_secs}, {"silent_secs", s.silent_secs}};
}

// A command without timeout_ms may wait for 30 seconds. The timeout given to
// FakeCplaneProcess::command() has to be longer than this one, since answers are matched to
// commands by their order alone.
milliseconds timeout_of(const json& cmd) { return milliseconds(cmd.value("timeout_ms", 30000)); }

// Two digits make one byte: "4a6b" gives 0x4a and 0x6b, and an odd last digit is dropped. A pair
// that does not begin with a number, such as "zz", makes std::stoi throw, which main() turns into
// an error answer.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Plays the control plane's half of an adoption: seals the KEK to the key from "begin_adoption",
// signs the request that came with it, and sends both with our CA certificate. A failure before
// sending is an "error"; the result of the call itself is a code and a message.
json install_adoption(FakeCplane& cp, const json& cmd) {
  // Without "kek" the 64 digits give a fixed key of 32 bytes, each 0x77.
  const std::string kek = unhex(cmd.value("kek", std::string(64, '7')));
  auto sealed = seal_kek(unhex(cmd.at("seal_pubkey").get<std::string>()), kek);
  if (!sealed) return {{"error", sealed.error()}};
  auto cert = cp.ca().sign_csr(cmd.at("raft_csr_pem").get<std::string>(), "raft");
  if (!cert) return {{"error", cert.error()}};
  const std::string tamper = cmd.value("tamper", "none");
  // The spoiling comes after the sealing, so seal_kek() has worked on good input and only the
  // length of one field is changed. An unknown word acts like "none".
  if (tamper == "short_pubkey") sealed->ephemeral_pubkey.resize(31);
  if (tamper == "nonce11") sealed->nonce.resize(11);
  if (tamper == "nonce13") sealed->nonce.push_back('x');
  if (tamper == "short_sealed") sealed->sealed_kek.resize(15);
  kovra::node::InstallControlPlaneAdoptionRequest req;
  req.set_ca_cert_pem(cp.ca().cert_pem());
  req.set_raft_cert_pem(*cert);
  req.set_sealed_kek(sealed->sealed_kek);
  req.set_seal_ephemeral_pubkey(sealed->ephemeral_pubkey);
  req.set_seal_nonce(sealed->nonce);
  // A given fingerprint is sent as it stands, which lets a test send one that does not belong to
  // the KEK.
  req.set_kek_fingerprint(cmd.value("fingerprint", kek_fingerprint_of(kek)));
  auto st = cp.install_adoption(req);
  // The answer holds the fingerprint computed from the KEK, even when the request carried another.
  return {{"code", static_cast<int>(st.error_code())},
          {"message", st.error_message()},
          {"kek_fingerprint", kek_fingerprint_of(kek)}};
}

}  // namespace

// Runs one command and returns its answer. Required arguments are read with at(), which throws
// when they are missing; optional ones with value(), which throws only on a wrong type. Nothing is
// caught here, so a caller needs a handler around it, as main() has in its loop.
json handle_command(FakeCplane& cp, const json& cmd) {
  std::string op = cmd.value("op", "");
  // Also the greeting: main() prints this answer before it reads a command, and
  // FakeCplaneProcess::start() keeps it as hello_.
  if (op == "info") {
    return {{"bootstrap_port", cp.bootstrap_port()}, {"ca_pem", cp.ca().cert_pem()}, {"fingerprint", cp.ca().fingerprint()}};
  }
  if (op == "token") return {{"token", cp.issue_token()}};
  if (op == "listen") {
    ListenerOptions o;
    std::string mode = cmd.value("mode", "mtls"), cert = cmd.value("cert", "good");
    // A mode or cert that is not listed falls through to Mtls or Good, so a misspelt word opens an
    // ordinary listener and gives no error.
    o.mode = mode == "plain" ? ListenerOptions::Mode::Plain
             : mode == "stall" ? ListenerOptions::Mode::Stall
             : mode == "close" ? ListenerOptions::Mode::CloseAtOnce
                               : ListenerOptions::Mode::Mtls;
    o.cert = cert == "wrong_name" ? ListenerOptions::Cert::WrongName
             : cert == "wrong_ca" ? ListenerOptions::Cert::WrongCa
                                  : ListenerOptions::Cert::Good;
    return {{"port", cp.listen(o)}};
  }
  if (op == "script") {
    // Built anew for each command, so a field left out returns to its default here and does not
    // keep its earlier value: {"op":"script","report":false} also sets identify to true and the
    // interval to 20000 ms.
    SessionScript s;
    s.identify = cmd.value("identify", true);
    s.report = cmd.value("report", true);
    s.health_interval = milliseconds(cmd.value("health_ms", 20000));
    cp.set_script(s);
    return {{"ok", true}};
  }
  if (op == "tunnel_endpoint") {
    cp.set_tunnel_endpoint(cmd.at("value").get<std::string>());
    return {{"ok", true}};
  }
  if (op == "ca_answer" || op == "redeem_answer") {
    // Stays unset when "body" is missing, null or no string. An empty string is still a body.
    std::optional<std::string> body;
    if (cmd.contains("body") && cmd["body"].is_string()) body = cmd["body"].get<std::string>();
    if (op == "ca_answer") {
      cp.set_ca_answer(body);
    } else {
      cp.set_redeem_answer(body, cmd.value("status", 200));
    }
    return {{"ok", true}};
  }
  if (op == "stats") {
    json sessions = json::array();
    for (const auto& s : cp.sessions()) sessions.push_back(session_json(s));
    return {{"ca_requests", cp.ca_requests()},
            {"redeem_requests", cp.redeem_requests()},
            {"last_redeem_body", cp.last_redeem_body()},
            {"sessions", sessions}};
  }
  if (op == "accepted") return {{"count", cp.accepted(cmd.at("port").get<uint16_t>())}};
  if (op == "wait_sessions") {
    // The id in the answer is the one "wait_end" takes.
    auto id = cp.wait_sessions(cmd.value("count", 1), timeout_of(cmd));
    if (!id) return {{"error", "no such session in time"}};
    return {{"id", *id}};
  }
  if (op == "wait_end") {
    auto s = cp.wait_end(cmd.at("id").get<int>(), timeout_of(cmd));
    if (!s) return {{"error", "the session did not end in time"}};
    return session_json(*s);
  }
  if (op == "identify") {
    auto r = cp.identify();
    return r ? proto_json(*r) : status_error(r.error());
  }
  if (op == "health") {
    auto r = cp.health_check();
    return r ? proto_json(*r) : status_error(r.error());
  }
  if (op == "push") {
    kovra::node::NodeAssignment a;
    // The parser refuses fields that NodeAssignment does not have, so a misspelt assignment ends
    // here and nothing is pushed.
    auto parsed = google::protobuf::util::JsonStringToMessage(cmd.at("assignment").dump(), &a);
    if (!parsed.ok()) return {{"error", std::string(parsed.message())}};
    auto r = cp.push(a);
    return r ? proto_json(*r) : status_error(r.error());
  }
  // A renewal takes three commands: this one fetches the request, "sign" makes the certificate and
  // "install_cert" delivers it. The test carries the PEM texts between them, so it can change one
  // or leave a step out.
  if (op == "renew_cert") {
    auto r = cp.renew_cert();
    if (!r) return status_error(r.error());
    return {{"csr_pem", r->csr_pem()}};
  }
  if (op == "sign") {
    auto cert = cp.ca().sign_csr(cmd.at("csr_pem").get<std::string>(), cmd.value("cn", "renewed"));
    if (!cert) return {{"error", cert.error()}};
    return {{"cert_pem", *cert}};
  }
  if (op == "install_cert") {
    // A refusal is a result here and not an "error": code 0 means installed, another code says why
    // not.
    auto st = cp.install_cert(cmd.at("cert_pem").get<std::string>());
    return {{"code", static_cast<int>(st.error_code())}, {"message", st.error_message()}};
  }
  if (op == "reports") {
    json list = json::array();
    for (const auto& r : cp.reports(cmd.value("min", 1), timeout_of(cmd))) list.push_back(proto_json(r));
    return {{"reports", list}};
  }
  if (op == "close") return {{"closed", cp.close_session()}};
  if (op == "console") {
    auto r = cp.console(cmd.value("vm_id", ""), cmd.value("data", ""), cmd.value("expect", ""), timeout_of(cmd));
    if (!r) return status_error(r.error());
    // Console output can be cut in the middle of a character or hold other bytes that are not
    // UTF-8. dump() throws on those, and main() calls it outside its try block, hence utf8_lossy.
    return {{"found", r->found},
            {"vm_ids_empty", r->vm_ids_empty},
            {"output", kovra::text::utf8_lossy(r->output)},
            {"code", static_cast<int>(r->status.error_code())},
            {"message", r->status.error_message()}};
  }
  if (op == "begin_adoption") {
    // The type of the default decides the type value() returns; a plain 0 would read the id as an
    // int and lose the high bits of a large one.
    auto r = cp.begin_adoption(cmd.value("raft_id", uint64_t{0}));
    if (!r) return status_error(r.error());
    // Raw key bytes are not valid JSON text, so they travel as hex; install_adoption() turns them
    // back with unhex().
    return {{"seal_pubkey", kovra::text::hex(reinterpret_cast<const unsigned char*>(r->seal_pubkey().data()),
                                             r->seal_pubkey().size())},
            {"raft_csr_pem", r->raft_csr_pem()}};
  }
  if (op == "install_adoption") return install_adoption(cp, cmd);
  return {{"error", "unknown op: " + op}};
}

// Starts the process with its standard input and output on two pipes and returns once its greeting
// has arrived.
std::expected<std::unique_ptr<FakeCplaneProcess>, std::string> FakeCplaneProcess::start(
    const std::string& binary, const std::vector<std::string>& args) {
  int in[2], out[2];
  // With O_CLOEXEC no other program the test starts inherits these ends. A stray copy of the
  // input's write end would keep the process from seeing the end of its input. dup2 clears the
  // flag on descriptors 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  // argv points into these strings, so the vector must be complete before the pointers are taken.
  // Both are built before the fork, because the child of a threaded process should not allocate
  // memory before exec.
  std::vector<std::string> words{binary};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Read before the fork, for the child to compare with.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  if (pid == 0) {
    // A process group of its own, so that the terminal's Ctrl-C is its user's alone; and it
    // dies with its user, even one killed outright.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call sends no signal any more; the child then has a
    // different parent and leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // From here on the object owns the child and both pipe ends, so an early return closes and reaps
  // them through the destructor.
  std::unique_ptr<FakeCplaneProcess> p(new FakeCplaneProcess());
  p->pid_ = pid;
  p->to_child_ = in[1];
  p->from_child_ = out[0];
  auto line = p->read_line(milliseconds(30000));
  // If execv failed, the child has exited and its end of the pipe is closed, so read_line()
  // returns at once and does not use up the 30 seconds.
  if (!line) return std::unexpected("kovra-fake-cplane did not start: " + binary);
  p->hello_ = json::parse(*line, nullptr, false);
  return p;
}

// Closes the input first, gives the process up to 5 seconds (100 rounds of 50 ms) to leave by
// itself, then kills it. Its output stays open until it is reaped, so a last answer does not hit a
// closed pipe.
FakeCplaneProcess::~FakeCplaneProcess() {
  if (to_child_ >= 0) ::close(to_child_);  // end of input: the process exits
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Marks the child as reaped; its pid may be reused, and the kill below must not reach
      // another process.
      pid_ = -1;
      break;
    }
    ::usleep(50000);
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  if (from_child_ >= 0) ::close(from_child_);
}

// Returns the next line without its newline, or nothing on timeout or end of output. Bytes after
// the newline stay in buffered_ for the next call: having read "{}\n{", it returns "{}" and keeps
// "{".
std::optional<std::string> FakeCplaneProcess::read_line(milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is checked before the clock, so a line already received is returned even when no
    // time is left.
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{from_child_, POLLIN, 0};
    // A timeout and an interrupted poll both go round again, and the deadline above decides.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(from_child_, buf, sizeof buf);
    // Zero means the process has closed its output; no further line can come.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// Writes one line and takes the next line as its answer. Nothing ties the two together but their
// order, so calls must not overlap. dump() escapes newlines inside strings, which keeps a command
// on one line.
nlohmann::json FakeCplaneProcess::command(const nlohmann::json& cmd, milliseconds timeout) {
  std::string line = cmd.dump() + "\n";
  if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return {{"error", "the fake control plane is gone"}};
  }
  auto answer = read_line(timeout);
  if (!answer) return {{"error", "no answer from the fake control plane"}};
  // An answer that is not JSON comes back as a discarded value, without an exception.
  return json::parse(*answer, nullptr, false);
}

}  // namespace kovra::testing
