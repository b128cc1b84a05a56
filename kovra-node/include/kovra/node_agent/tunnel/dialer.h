// The dialer of the control-plane tunnel: the node listens on nothing, it dials the
// control plane and then serves NodeAgent on the dialled connection.
//
// - `candidates`: what to dial, in order: the configured endpoint, then the replicas
//   stored in "control-plane.json" (recomputed before every attempt).
// - `client_config`: the mutual-TLS client set-up from the identity files; the
//   certificates in "ca.pem" are the only trust anchors, each one in its own right (a
//   chain may end at an intermediate CA without the root above it).
// - `dial_tcp` / `tls_connect`: one connection, connect plus handshake bounded together
//   by DialTiming::connect_limit (a timeout is a failed attempt).
// - `run_dial_loop`: attempts forever, rotating over the candidates after a failure
//   with waits of 1 s doubling to 30 s; a session that ends normally redials the same
//   endpoint after 1 s. Ends only when its stop token is requested.
//
// Threading: everything here blocks the calling thread; the loop is one thread (the
// mode's) and holds at most one session at a time.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/unique_fd.h"
#include "kovra/node_agent/interval.h"
#include "kovra/node_agent/tunnel/settings.h"
#include "kovra/node_agent/tunnel/stream.h"

namespace kovra::node_agent {

// What the server certificate must be valid for: an IP address or a DNS name.
struct ServerName {
  enum class Kind { Ip, Dns };
  Kind kind = Kind::Dns;
  std::string text;  // the address as parsed ("fd00::5") or the name

  friend bool operator==(const ServerName&, const ServerName&) = default;
};

// An IP address literal (IPv4 or IPv6, without brackets) or a syntactically valid DNS
// name (labels of letters, digits, "-" and "_", 1 to 63 bytes, not starting or ending
// with "-", 253 bytes in all, one optional final dot); the reason otherwise.
std::expected<ServerName, std::string> parse_server_name(std::string_view host);

// The host part of an endpoint text: before its last ":" (the whole text without one),
// every leading "[" and trailing "]" removed.
std::string endpoint_host(std::string_view endpoint);

struct Candidate {
  std::string endpoint;  // host:port, dialled as written
  ServerName server_name;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The configured endpoint with its server name, then every stored replica as
// "{addr}:{tunnel_port}", skipping an endpoint text already listed (byte comparison)
// and, with a debug event, one whose addr is no usable server name.
std::vector<Candidate> candidates(const std::string& configured, const ServerName& configured_name,
                                  const std::optional<std::filesystem::path>& state_dir);

// Shared, immutable mutual-TLS client configuration (TLS 1.3 and 1.2).
class TlsClientConfig {
 public:
  explicit TlsClientConfig(SslCtxPtr ctx) : ctx_(std::move(ctx)) {}
  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  SslCtxPtr ctx_;
};

// From the texts of "ca.pem", "cert.pem" and "key.pem". Errors read "tunnel TLS config: "
// and the cause ("no private key in key.pem" when the key text holds none).
std::expected<std::shared_ptr<const TlsClientConfig>, std::string> client_config(std::string_view ca_pem,
                                                                                  std::string_view chain_pem,
                                                                                  std::string_view key_pem);

using Deadline = std::chrono::steady_clock::time_point;

// A connected, non-blocking TCP socket with TCP_NODELAY (when it can be set). The host
// of "host:port" may be bracketed; an unbracketed IPv6 address is taken as one. Each
// resolved address is tried in turn. Errors read "dial {endpoint}: {cause}".
std::expected<kovra::UniqueFd, std::string> dial_tcp(std::string_view endpoint, Deadline deadline,
                                                     std::stop_token stop = {});

// The TLS client handshake on `socket` for `name`: the server's certificate must chain
// to the configuration's anchors and be valid for the name. Errors read
// "tunnel TLS handshake: {cause}".
std::expected<std::unique_ptr<Stream>, std::string> tls_connect(kovra::UniqueFd socket, const TlsClientConfig& config,
                                                                const ServerName& name, Deadline deadline,
                                                                std::stop_token stop = {});

// What the dial loop needs from its mode.
struct DialLoopHooks {
  // The list to pick from; never empty.
  std::function<std::vector<Candidate>()> candidates;
  // One attempt with its session: success when the session ended normally.
  std::function<std::expected<void, std::string>(const Candidate&)> attempt;
  // Logs a failed attempt (the endpoint, the error and the wait that follows).
  std::function<void(const Candidate&, const std::string& error, milliseconds wait)> failed;
  // Waits `d` unless stopped first; returns false when stopped.
  std::function<bool(milliseconds d)> sleep;
};

// Runs attempts until `stop` is requested (see the header comment for the order).
void run_dial_loop(const DialLoopHooks& hooks, const DialTiming& timing, std::stop_token stop);

}  // namespace kovra::node_agent
