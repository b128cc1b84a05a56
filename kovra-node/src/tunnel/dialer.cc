/*
 * Opens the node's outgoing connections to a control plane and keeps retrying them. client_config
 * turns PEM text into a TLS client configuration, candidates lists the endpoints to try, dial_tcp
 * makes a non-blocking TCP socket and tls_connect runs the handshake on it. run_dial_loop does no
 * network work itself: it picks a candidate, calls the hooks it was given and decides how long to
 * wait and which endpoint comes next. Both connecting steps take an absolute deadline and a stop
 * token and poll in short slices, so a caller can put one time limit over the two. Failures travel
 * back as text.
 */
#include "kovra/node_agent/tunnel/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "kovra/base/error.h"
#include "kovra/base/host_port.h"
#include "kovra/node_agent/tunnel/cplane.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kovra_node::dialer";

// Fixed ASCII ranges keep the answer independent of the locale. The underscore is let through
// although strict host names exclude it; where a hyphen may stand is checked per label in
// parse_server_name.
bool dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The next poll timeout: 1500 ms left gives 200, 150 ms gives 150. Zero means the deadline has
// passed, and callers must test for it before polling, since poll with 0 would return at once and
// the loop would spin.
int millis_left(Deadline deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 200));  // short slices: stop is checked between
}

// Rounds to the nearest second, because `started` is read a little after the deadline was set: a
// 10 s limit seen as 9998 ms still reads "10s". In tls_connect it gives the time that was left for
// the handshake, not the whole limit.
std::string limit_text(Deadline deadline, Clock::time_point started) {
  auto ms = std::chrono::duration_cast<milliseconds>(deadline - started).count();
  return fmt::format("timed out after {}s", (ms + 500) / 1000);
}

// Every PEM section of `text`, in order: (label, DER body). Errors carry the PEM
// reader's message.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> pem_sections(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // The BIO reads `text` in place without copying it, so `text` must stay alive until the loop
  // ends.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      // Running out of BEGIN lines is how the reader reports the normal end. Text with no PEM
      // section at all therefore gives an empty list, not an error, and callers must check for
      // what they need.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return out;
      }
      return std::unexpected(openssl_error_text("malformed PEM"));
    }
    out.emplace_back(name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)));
    // PEM_read_bio allocates all three buffers for each section; they are freed here once the
    // label and body have been copied.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

X509Ptr parse_cert(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the parsed bytes, hence the local copy. The result
  // is null when the bytes are not a certificate.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

std::expected<ServerName, std::string> parse_server_name(std::string_view host) {
  std::string text(host);
  in6_addr v6;
  in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return ServerName{ServerName::Kind::Ip, text};
  }
  std::string_view name = host;
  // One trailing dot marks a fully qualified name and is left out of the label checks. The length
  // limit below still counts it, and the returned text keeps it.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || host.size() > 253) return std::unexpected(std::string("invalid DNS name"));
  size_t start = 0;
  // The bound includes name.size() so that an empty last label is seen: "a.." loses one dot, start
  // reaches 2 in "a.", and the empty label is refused.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return std::unexpected(std::string("invalid DNS name"));
    }
    for (char c : label) {
      if (!dns_label_char(c)) return std::unexpected(std::string("invalid DNS name"));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return ServerName{ServerName::Kind::Dns, text};
}

// Cuts at the last colon, so "[::1]:7443" gives "[::1]" and then "::1". The endpoint should carry
// a port: a bare "::1" would lose its last group.
std::string endpoint_host(std::string_view endpoint) {
  size_t colon = endpoint.rfind(':');
  std::string_view host = colon == std::string_view::npos ? endpoint : endpoint.substr(0, colon);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return std::string(host);
}

// The configured endpoint comes first and is present even when no record loads, so the list is
// never empty, which run_dial_loop relies on. Records that cannot be used are logged and skipped;
// they do not fail the call.
std::vector<Candidate> candidates(const std::string& configured, const ServerName& configured_name,
                                  const std::optional<std::filesystem::path>& state_dir) {
  std::vector<Candidate> list{{configured, configured_name}};
  for (const auto& record : cplane::load(state_dir)) {
    if (record.tunnel_port > 65535) {
      kovra::tracing::warn(kTarget, "skipping control-plane endpoint: its tunnel port is outside 0-65535",
                           {{"endpoint", record.addr}, {"tunnel_port", static_cast<uint64_t>(record.tunnel_port)}});
      continue;
    }
    std::string endpoint = fmt::format("{}:{}", record.addr, record.tunnel_port);
    bool listed = false;
    // Duplicates are found by exact text, so two spellings of the same host count as two
    // candidates.
    for (const auto& c : list) listed = listed || c.endpoint == endpoint;
    if (listed) continue;
    // Brackets stay in the endpoint, where they separate an IPv6 address from the port, but must
    // go from the name, since inet_pton does not accept them.
    std::string_view host = record.addr;
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    auto name = parse_server_name(host);
    if (!name) {
      kovra::tracing::debug(kTarget, "skipping control-plane endpoint: not a usable TLS server name",
                           {{"endpoint", record.addr}, {"error", name.error()}});
      continue;
    }
    list.push_back({std::move(endpoint), std::move(*name)});
  }
  return list;
}

std::expected<std::shared_ptr<const TlsClientConfig>, std::string> client_config(std::string_view ca_pem,
                                                                                  std::string_view chain_pem,
                                                                                  std::string_view key_pem) {
  auto fail = [](const std::string& cause) { return std::unexpected("tunnel TLS config: " + cause); };

  // 1. Trust anchors: the certificates of ca.pem, nothing else. Each one is an anchor
  // in its own right, so a chain may end at an intermediate (issuing) CA the control
  // plane handed out without the root above it.
  auto ca_sections = pem_sections(ca_pem);
  if (!ca_sections) return fail(ca_sections.error());
  X509_STORE* store = X509_STORE_new();
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store_owner(store, X509_STORE_free);
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  for (const auto& [label, der] : *ca_sections) {
    // Sections with other labels, such as a key in the same file, are passed over without an
    // error.
    if (label != "CERTIFICATE" && label != "X509 CERTIFICATE" && label != "TRUSTED CERTIFICATE") continue;
    X509Ptr cert = parse_cert(der);
    // The store takes its own reference to the certificate, so `cert` can release its own at the
    // end of the round.
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
      unsigned long err = ERR_peek_last_error();
      // The same anchor twice is not an error.
      if (cert && ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        continue;
      }
      return fail(openssl_error_text("unusable CA certificate"));
    }
  }

  // 2. Client chain, end-entity first.
  auto chain_sections = pem_sections(chain_pem);
  if (!chain_sections) return fail(chain_sections.error());
  std::vector<X509Ptr> chain;
  for (const auto& [label, der] : *chain_sections) {
    if (label != "CERTIFICATE" && label != "X509 CERTIFICATE" && label != "TRUSTED CERTIFICATE") continue;
    X509Ptr cert = parse_cert(der);
    if (!cert) return fail(openssl_error_text("unusable certificate in cert.pem"));
    chain.push_back(std::move(cert));
  }

  // 3. The first private key of key.pem.
  auto key_sections = pem_sections(key_pem);
  if (!key_sections) return fail(key_sections.error());
  PkeyPtr key;
  for (const auto& [label, der] : *key_sections) {
    if (label != "RSA PRIVATE KEY" && label != "PRIVATE KEY" && label != "EC PRIVATE KEY") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // The two older labels name the key type, which the decoder must be told. A plain "PRIVATE
    // KEY" carries its type inside, so there it is detected from the bytes.
    int type = label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : label == "EC PRIVATE KEY" ? EVP_PKEY_EC : EVP_PKEY_NONE;
    key.reset(type == EVP_PKEY_NONE ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()))
                                    : d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
    if (!key) return fail(openssl_error_text("unusable private key"));
    // The first section with a known label decides. If it does not parse, the call fails and later
    // keys are not tried; sections before it with other labels, such as "EC PARAMETERS", are
    // skipped.
    break;
  }
  if (!key) return fail("no private key in key.pem");

  // 4. The configuration.
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // The context takes over the store here, so store_owner must give it up or it would be freed
  // twice.
  SSL_CTX_set_cert_store(ctx.get(), store_owner.release());
  // With this flag a client handshake fails when the server's chain does not verify. Matching the
  // name is set up for each connection in tls_connect.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (chain.empty()) return fail("no certificate in cert.pem");
  if (SSL_CTX_use_certificate(ctx.get(), chain.front().get()) != 1) return fail(openssl_error_text());
  // The certificates after the first are sent along with it, so the server can build a path to its
  // own anchor. The add1 call takes its own reference, which leaves `chain` free to drop its
  // copies.
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) != 1) return fail(openssl_error_text());
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return fail(openssl_error_text());
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return fail(openssl_error_text("the key does not match cert.pem"));
  return std::make_shared<const TlsClientConfig>(std::move(ctx));
}

// Tries the resolved addresses in order and returns the first that connects, still non-blocking as
// tls_connect needs it. One deadline covers them all; passing it, or a stop, ends the whole dial
// and not just the current address.
std::expected<kovra::UniqueFd, std::string> dial_tcp(std::string_view endpoint, Deadline deadline,
                                                     std::stop_token stop) {
  const auto started = Clock::now();
  auto fail = [&](const std::string& cause) { return std::unexpected(fmt::format("dial {}: {}", endpoint, cause)); };
  // The port is checked here, not by the resolver, which would wrap 99999 into 34463.
  auto address = kovra::split_host_port(endpoint);
  if (!address) return fail(address.error());
  const std::string& host = address->host;
  const std::string port = std::to_string(address->port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) return fail(::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);

  // Overwritten by each address that fails, so the caller sees the cause from the last one tried.
  std::string last_error = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    kovra::UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      last_error = kovra::errno_text(errno);
      continue;
    }
    // EINPROGRESS is the usual answer from a non-blocking connect. An immediate success takes the
    // same path below, since poll then reports the socket writable at once.
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last_error = kovra::errno_text(errno);
      continue;
    }
    bool connected = false;
    for (;;) {
      if (stop.stop_requested()) return fail("stopped");
      int wait = millis_left(deadline);
      if (wait == 0) return fail("connection " + limit_text(deadline, started));
      pollfd p{fd.get(), POLLOUT, 0};
      int rc = ::poll(&p, 1, wait);
      if (rc < 0 && errno != EINTR) {
        last_error = kovra::errno_text(errno);
        break;
      }
      // Either the slice ran out or a signal came; go round to look at the stop and the deadline
      // again.
      if (rc <= 0) continue;
      // A refused connect makes the socket ready too, so readiness alone proves nothing; SO_ERROR
      // holds the real outcome.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last_error = kovra::errno_text(err);
        break;
      }
      connected = true;
      break;
    }
    if (!connected) continue;
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a failure only costs latency
    return fd;
  }
  return fail(last_error);
}

std::expected<std::unique_ptr<Stream>, std::string> tls_connect(kovra::UniqueFd socket, const TlsClientConfig& config,
                                                                const ServerName& name, Deadline deadline,
                                                                std::stop_token stop) {
  const auto started = Clock::now();
  auto fail = [](const std::string& cause) { return std::unexpected("tunnel TLS handshake: " + cause); };
  SslPtr ssl(SSL_new(config.ctx()));
  if (!ssl) return fail(openssl_error_text());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // A wildcard must stand for a whole label: "*.example.com" can match, "f*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (name.kind == ServerName::Kind::Ip) {
    // The address is compared with the IP entries of the certificate. No server name is sent, as
    // that extension is defined for DNS names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.text.c_str()) != 1) return fail(openssl_error_text());
  } else {
    // The first call only tells the server which name is wanted. The second makes verification
    // compare the certificate with it; without it, any certificate under a trusted anchor would
    // pass.
    if (SSL_set_tlsext_host_name(ssl.get(), name.text.c_str()) != 1 || SSL_set1_host(ssl.get(), name.text.c_str()) != 1) {
      return fail(openssl_error_text());
    }
  }
  if (!attach_socket(ssl.get(), socket.get())) return fail(openssl_error_text());
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an entry left from earlier work
    // could turn a plain "want read" into a failure.
    ERR_clear_error();
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      long verify = SSL_get_verify_result(ssl.get());
      std::string cause = openssl_error_text(err == SSL_ERROR_SYSCALL ? "connection closed during the handshake"
                                                                        : "handshake failed");
      // The verification result says why a certificate was refused, for example that it has
      // expired, which the general handshake error does not.
      if (verify != X509_V_OK) cause += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      return fail(cause);
    }
    for (;;) {
      if (stop.stop_requested()) return fail("stopped");
      int wait = millis_left(deadline);
      if (wait == 0) return fail(limit_text(deadline, started));
      pollfd p{socket.get(), events, 0};
      int prc = ::poll(&p, 1, wait);
      // On readiness or a real poll error go back to SSL_connect, which makes progress or reports
      // the failure. A timeout or EINTR stays in this loop.
      if (prc > 0 || (prc < 0 && errno != EINTR)) break;
    }
  }
  return tls_stream(std::move(socket), ssl.release());
}

// Runs until stopped, one attempt at a time on the calling thread. A failed attempt moves on to
// the next candidate with a growing delay; a successful one returns to the same endpoint after
// first_delay.
void run_dial_loop(const DialLoopHooks& hooks, const DialTiming& timing, std::stop_token stop) {
  milliseconds delay = timing.first_delay;
  uint64_t cursor = 0;
  while (!stop.stop_requested()) {
    auto list = hooks.candidates();
    // The list is fetched anew each round and may have shrunk, so the cursor is wrapped here.
    // hooks.candidates must not return an empty list: the remainder by zero would be undefined.
    Candidate candidate = list[cursor % list.size()];
    auto result = hooks.attempt(candidate);
    // An attempt cut short by the stop is not reported as failed.
    if (stop.stop_requested()) return;
    milliseconds wait;
    if (result) {
      delay = timing.first_delay;
      cursor = 0;
      // Turns the ever-growing cursor back into a position in this list, so the endpoint that just
      // worked is tried first next time.
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].endpoint == candidate.endpoint) {
          cursor = i;
          break;
        }
      }
      wait = timing.first_delay;
    } else {
      wait = delay;
      hooks.failed(candidate, result.error(), wait);
      ++cursor;
    }
    if (!hooks.sleep(wait)) return;
    // With a first delay of 1 s and a maximum of 30 s, failures in a row wait 1, 2, 4, 8, 16 and
    // then 30 s. The doubling also follows a success, so a failure right after a served session
    // waits 2 s.
    delay = std::min(delay * 2, timing.max_delay);
  }
}

}  // namespace kovra::node_agent
