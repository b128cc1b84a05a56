// A stand-in for the control plane in tests, speaking the real protocols to a node agent:
//
// - its own certificate authority (EC P-256) and onboarding tokens whose fingerprint is
//   that CA's;
// - the onboarding endpoint over HTTPS (GET /v1/bootstrap/ca, POST
//   /v1/bootstrap/onboarding, which checks the bearer token and signs the request);
// - tunnel listeners that accept the node's dial, over mutual TLS (the client must show
//   a certificate of this CA) or plain TCP, and then act as the gRPC client of
//   NodeAgent on the accepted connection: Identify and a Report stream at the start of
//   a session, HealthCheck every `health_interval`, assignments and certificate renewal
//   on request;
// - scripting: a listener can present a certificate for a wrong name or from a wrong
//   CA, stall (accept and never speak) or close at once; a session can stay silent;
//   the bootstrap answers can be replaced.
//
// Runs in-process (FakeCplane) or as a process (kovra-fake-cplane, driven by JSON lines
// on its standard input; FakeCplaneProcess starts and drives one).
//
// Threading: every public method may be called from any thread. Listener, session and
// health threads belong to the FakeCplane and are stopped and joined by its destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "kovra/node.pb.h"

namespace kovra::testing {

using std::chrono::milliseconds;

// A certificate authority with an EC P-256 key: a self-signed root, or an intermediate
// signed by another FakeCa.
class FakeCa {
 public:
  explicit FakeCa(const std::string& common_name);
  // An intermediate CA issued by `issuer`.
  FakeCa(const std::string& common_name, const FakeCa& issuer);
  ~FakeCa();
  FakeCa(const FakeCa&) = delete;
  FakeCa& operator=(const FakeCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // This CA's certificate followed by those of the CAs above it, up to the root.
  const std::string& path_pem() const { return path_pem_; }
  // SHA-256 of the certificate's DER bytes, unpadded base64url.
  std::string fingerprint() const;

  struct Issued {
    std::string cert_pem;  // the certificate, then this CA's when it is an intermediate
    std::string key_pem;
  };
  // A server certificate valid for `names` (IP addresses and DNS names), with the chain
  // a server presents.
  Issued issue_server(const std::vector<std::string>& names) const;
  // A client certificate for the key of `csr_pem` (its signature checked), subject CN
  // `common_name`, valid for a day.
  std::expected<std::string, std::string> sign_csr(std::string_view csr_pem, const std::string& common_name) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
  std::string path_pem_;
  bool intermediate_ = false;
};

// The control plane's side of adoption: `kek` sealed to a node's 32-byte sealing key.
struct SealedKek {
  std::string sealed_kek;        // ciphertext then the 16-byte tag
  std::string ephemeral_pubkey;  // 32 bytes
  std::string nonce;             // 12 bytes
};
std::expected<SealedKek, std::string> seal_kek(std::string_view seal_pubkey, std::string_view kek);
// The KEK fingerprint as the control plane computes it (32 lowercase hex characters).
std::string kek_fingerprint_of(std::string_view kek);

struct ListenerOptions {
  enum class Mode { Mtls, Plain, Stall, CloseAtOnce };
  enum class Cert { Good, WrongName, WrongCa };
  Mode mode = Mode::Mtls;
  Cert cert = Cert::Good;
};

// What every new session does on its own.
struct SessionScript {
  bool identify = true;         // Identify first
  bool report = true;           // then open a Report stream and collect what it sends
  milliseconds health_interval{20000};  // HealthCheck period; 0: none (a silent session)
};

struct SessionInfo {
  int id = 0;
  uint16_t listener_port = 0;
  std::string peer_common_name;  // of the node's client certificate (mutual TLS only)
  bool open = true;
  std::string end;  // "peer closed", "closed by us", or the transport error
  // Seconds from the session's start to its end, and from our last call to its end.
  double lasted_secs = 0;
  double silent_secs = 0;
};

// Who issues the control plane's certificates: its own root CA, or an intermediate CA
// below a root that the node is never shown (the CA answer, the token's fingerprint and
// every certificate are then the intermediate's; servers present it after their own).
enum class CaShape { Root, Intermediate };

class FakeCplane {
 public:
  // Server certificates name `names`; the bootstrap endpoint listens on 127.0.0.1.
  explicit FakeCplane(std::vector<std::string> names = {"127.0.0.1", "::1", "localhost"},
                      CaShape shape = CaShape::Root);
  ~FakeCplane();
  FakeCplane(const FakeCplane&) = delete;
  FakeCplane& operator=(const FakeCplane&) = delete;

  const FakeCa& ca() const;
  uint16_t bootstrap_port() const;
  // A new token the onboarding endpoint accepts ("kovra_ob_<id>.<secret>.<fingerprint>").
  std::string issue_token();
  // The tunnel endpoint that redeemed tokens name; the first listener's by default.
  void set_tunnel_endpoint(std::string endpoint);
  // Replaces the CA answer's body, or the redeem answer's body and status.
  void set_ca_answer(std::optional<std::string> body);
  void set_redeem_answer(std::optional<std::string> body, int status = 200);
  // Waits this long before answering the CA request, and the redeem request.
  void set_answer_delays(milliseconds ca, milliseconds redeem);
  int ca_requests() const;
  int redeem_requests() const;
  // The JSON body of the last redeem request.
  std::string last_redeem_body() const;

  // A tunnel listener on 127.0.0.1; returns its port.
  uint16_t listen(ListenerOptions options);
  void set_script(SessionScript script);

  // Waits until `count` sessions have been established in all; the id of the last one.
  std::optional<int> wait_sessions(int count, milliseconds timeout);
  // Waits until session `id` has ended.
  std::optional<SessionInfo> wait_end(int id, milliseconds timeout);
  std::vector<SessionInfo> sessions() const;
  // Connections accepted by the listener on `port` (whether or not they became sessions).
  int accepted(uint16_t port) const;

  // Calls on the newest open session.
  std::expected<kovra::node::IdentifyResponse, grpc::Status> identify();
  std::expected<kovra::node::HealthCheckResponse, grpc::Status> health_check();
  std::expected<kovra::node::AssignmentAck, grpc::Status> push(const kovra::node::NodeAssignment& assignment);
  std::expected<kovra::node::RenewCertResponse, grpc::Status> renew_cert();
  grpc::Status install_cert(const std::string& cert_pem);
  std::expected<kovra::node::BeginControlPlaneAdoptionResponse, grpc::Status> begin_adoption(uint64_t raft_id);
  grpc::Status install_adoption(const kovra::node::InstallControlPlaneAdoptionRequest& request);
  // Reports received on the newest session's Report stream, waiting until at least
  // `min_count` arrived or `timeout` passed.
  std::vector<kovra::node::NodeReport> reports(size_t min_count, milliseconds timeout);
  // Closes the newest open session in order.
  bool close_session();

  // A Console call on the newest open session: a first frame with `vm_id` only, then one
  // with `data`; output is read until it holds `expect` or `timeout` passes, then the
  // call is cancelled.
  struct ConsoleResult {
    std::string output;
    bool found = false;           // the output held `expect`
    bool vm_ids_empty = true;     // no output frame carried a vm_id
    grpc::Status status;          // how the call ended (when it ended before `expect`)
  };
  std::expected<ConsoleResult, grpc::Status> console(const std::string& vm_id, const std::string& data,
                                                     const std::string& expect, milliseconds timeout);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The JSON-line protocol of the kovra-fake-cplane process: one command object in, one
// answer object out. See fake_cplane.cc for the operations.
nlohmann::json handle_command(FakeCplane& cplane, const nlohmann::json& command);

// A kovra-fake-cplane process started by a test, in a process group of its own (the
// terminal's Ctrl-C is not its) and killed should the process that started it die.
class FakeCplaneProcess {
 public:
  // Starts `binary` with `args` ("--intermediate-ca": CaShape::Intermediate) and waits
  // for its first line.
  static std::expected<std::unique_ptr<FakeCplaneProcess>, std::string> start(const std::string& binary,
                                                                              const std::vector<std::string>& args = {});
  ~FakeCplaneProcess();
  FakeCplaneProcess(const FakeCplaneProcess&) = delete;
  FakeCplaneProcess& operator=(const FakeCplaneProcess&) = delete;

  // Sends one command and reads its answer (an object with "error" on failure, or
  // {"error": ...} made here when the process does not answer within `timeout`).
  nlohmann::json command(const nlohmann::json& cmd, milliseconds timeout = milliseconds(120000));
  const nlohmann::json& hello() const { return hello_; }

 private:
  FakeCplaneProcess() = default;
  std::optional<std::string> read_line(milliseconds timeout);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
  nlohmann::json hello_;
};

}  // namespace kovra::testing
