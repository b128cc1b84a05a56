/*
 * Runs the control plane's servers and the sessions behind them. One thread answers onboarding
 * requests over HTTPS, and each tunnel listener has an accept thread that turns a usable
 * connection into a Session. There a pump joins the accepted stream to a local descriptor that
 * carries a gRPC client channel. Session tasks watch for the end, collect reports and send health
 * checks, while the public calls use the same client on the newest open session. State::mu guards
 * the shared state and Session::mu a session's changing fields; where both are held, State::mu is
 * taken first.
 */
#include "kovra/testing/fake_cplane.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>

#include <fmt/format.h>
#include <grpcpp/create_channel_posix.h>

#include "kovra/base/sync/task_group.h"
#include "kovra/base/unique_fd.h"
#include "kovra/node_protos/node_agent.h"
#include "kovra/node_agent/tunnel/pump.h"
#include "kovra/node_agent/tunnel/stream.h"

namespace kovra::testing {
namespace {

using Clock = std::chrono::steady_clock;
using kovra::UniqueFd;
using kovra::node::node_agent_client::NodeAgentClient;
namespace na = kovra::node_agent;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

UniqueFd listen_loopback(uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0 in the bind, so the kernel picks a free one, and getsockname below reads it
  // back. If binding or listening fails, the result is empty and `port` is left as it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 64) != 0) return {};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts one connection, or nothing after 200 ms (so the caller can look at its stop token).
UniqueFd accept_one(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 200) <= 0) return {};
  return UniqueFd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
}

// Limits each blocking read and write on the socket; 0 seconds removes the limit.
void set_timeouts(int fd, int secs_) {
  timeval tv{secs_, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Every certificate of a PEM text, in order.
std::vector<na::X509Ptr> certs_of(const std::string& pem) {
  std::vector<na::X509Ptr> out;
  na::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
  // The loop ends on a failed read, which leaves an error in this thread's queue that a later TLS
  // call could mistake for its own.
  ERR_clear_error();
  return out;
}

// Presents `identity` (its certificate, then the rest of its chain); with `client_ca`,
// asks for a client certificate issued below it.
na::SslCtxPtr server_ctx(const FakeCa::Issued& identity, const FakeCa* client_ca) {
  na::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  auto chain = certs_of(identity.cert_pem);
  na::BioPtr kb(BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())));
  na::PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  SSL_CTX_use_certificate(ctx.get(), chain.front().get());
  // add1 takes a reference of its own, so the parsed certificates may be released when this
  // function returns.
  for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  if (client_ca != nullptr) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    // Loads the whole path up to the root. A node has only its own certificate to send, and
    // OpenSSL by default accepts a chain only when it reaches a self-signed one, so an
    // intermediate alone would not do.
    for (const auto& anchor : certs_of(client_ca->path_pem())) X509_STORE_add_cert(store, anchor.get());
    // Without the second flag a client that sends no certificate would still be let in.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

std::string peer_cn(SSL* ssl) {
  // A borrowed pointer, not to be freed. The name is cut to 255 characters by the buffer below.
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (peer == nullptr) return "";
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
  return buf;
}

// One accepted connection and the gRPC client on it. The fields above mu are set before the tasks
// start and then stay as they are, so tasks read them without the lock; mu guards those from
// last_call to report_ctx.
struct Session {
  int id = 0;
  uint16_t port = 0;
  std::string peer_cn;
  std::unique_ptr<na::Pump> pump;
  std::unique_ptr<NodeAgentClient> client;
  Clock::time_point start = Clock::now();

  std::mutex mu;
  std::condition_variable_any cv;
  // Begins equal to start, so a session on which no call was made reports the same value for
  // silent and lasted.
  Clock::time_point last_call = start;
  bool open = true;
  std::string end;
  double lasted = 0, silent = 0;
  std::vector<kovra::node::NodeReport> reports;
  grpc::ClientContext* report_ctx = nullptr;  // while the Report stream is open

  kovra::sync::TaskGroup tasks;  // declared last: stopped and joined first

  void stamp() {
    std::lock_guard lock(mu);
    last_call = Clock::now();
  }
  // Cancels the Report stream, whose reader may be blocked waiting for the next message, then
  // stops the pump so that other calls in flight lose their connection, and only then joins. The
  // mutex is released first because the tasks take it on their way out.
  void stop() {
    {
      std::lock_guard lock(mu);
      if (report_ctx != nullptr) report_ctx->TryCancel();
    }
    tasks.request_stop();
    cv.notify_all();
    pump->stop();
    tasks.stop_and_join();
  }
  // Takes mu itself, so a caller must not hold it.
  SessionInfo info() {
    std::lock_guard lock(mu);
    return {id, port, peer_cn, open, end, lasted, silent};
  }
};

// Its State holds it by pointer, so the address given to the accept thread stays valid as the list
// of listeners grows.
struct Listener {
  uint16_t port = 0;
  ListenerOptions options;
  UniqueFd fd;
  na::SslCtxPtr ctx;
  int accepted = 0;
  std::vector<UniqueFd> held;  // stalled connections, kept open and never served
};

// Scripted statuses may be any number; those without a name here get a placeholder phrase, which
// HTTP clients do not interpret.
std::string http_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

struct FakeCplane::State {
  std::vector<std::string> names;
  std::unique_ptr<FakeCa> root;  // above the issuing CA when that is an intermediate
  std::unique_ptr<FakeCa> issuing;
  // Refers to *issuing, which therefore has to be declared above it and never replaced.
  FakeCa& ca;
  FakeCa other_ca{"an unrelated CA"};
  // Identities made once by the constructor and shared by the listeners: wrong_name comes from the
  // right CA, wrong_ca carries the right names.
  FakeCa::Issued good, wrong_name, wrong_ca;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Onboarding.
  UniqueFd bootstrap_fd;
  uint16_t bootstrap_port = 0;
  na::SslCtxPtr https_ctx;
  // Whole token strings that have been issued and not yet redeemed.
  std::set<std::string> tokens;
  int next_token = 1;
  int next_node = 1;
  std::optional<std::string> ca_answer;
  std::optional<std::string> redeem_answer;
  int redeem_status = 200;
  milliseconds ca_delay{0}, redeem_delay{0};
  int ca_requests = 0, redeem_requests = 0;
  std::string last_redeem_body;
  std::string tunnel_endpoint;
  // Tunnel.
  std::vector<std::unique_ptr<Listener>> listeners;
  SessionScript script;
  // Holds ended sessions too, so wait_sessions can count them and their details stay readable.
  // Shared ownership lets a caller go on using a session after releasing mu.
  std::vector<std::shared_ptr<Session>> sessions;
  int next_session = 1;

  kovra::sync::TaskGroup tasks;  // accept loops; declared last: stopped and joined first

  // Initialisation follows the order of declaration: the root first, because it signs the
  // intermediate, then the issuing CA, then the reference to it.
  State(std::vector<std::string> n, CaShape shape)
      : names(std::move(n)),
        root(shape == CaShape::Intermediate ? std::make_unique<FakeCa>("kovra fake root CA") : nullptr),
        issuing(root ? std::make_unique<FakeCa>("kovra fake control plane CA", *root)
                     : std::make_unique<FakeCa>("kovra fake control plane CA")),
        ca(*issuing) {
    good = ca.issue_server(names);
    wrong_name = ca.issue_server({"wrong.invalid"});
    wrong_ca = other_ca.issue_server(names);
  }

  // Searches from the back, so the result is the last session added that has not ended. It may
  // still end right after the return; a call on it then fails with a gRPC status.
  std::shared_ptr<Session> newest_open() {
    std::lock_guard lock(mu);
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      std::lock_guard l((*it)->mu);
      if ((*it)->open) return *it;
    }
    return nullptr;
  }

  // --- onboarding endpoint ---

  void serve_bootstrap(std::stop_token stop) {
    // Serves one connection at a time, so a scripted delay also holds up the requests behind it.
    // accept_one comes back within about 200 ms when idle, which bounds how long a stop goes
    // unnoticed.
    while (!stop.stop_requested()) {
      UniqueFd conn = accept_one(bootstrap_fd.get());
      if (!conn) continue;
      // Keeps a client that connects and sends nothing from blocking this only thread for good.
      set_timeouts(conn.get(), 5);
      na::SslPtr ssl(SSL_new(https_ctx.get()));
      na::attach_socket(ssl.get(), conn.get());
      if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        continue;
      }
      handle_http(ssl.get(), stop);
      SSL_shutdown(ssl.get());
    }
  }

  // Reads one request and writes one answer. A request that breaks off or is too large gets no
  // answer, just the end of the connection.
  void handle_http(SSL* ssl, std::stop_token stop) {
    std::string in;
    char buf[4096];
    size_t header_end = std::string::npos;
    // Searches everything read so far, so a blank line split between two reads is still found.
    while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || in.size() > 65536) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, header_end);
    // The reads above may have taken in part of the body already; the loop further down fetches
    // the rest.
    std::string body = in.substr(header_end + 4);
    std::string request_line = head.substr(0, head.find("\r\n"));
    size_t content_length = 0;
    std::string authorization;
    size_t pos = head.find("\r\n");
    // pos stands on the line break before the header to be read. For "GET / HTTP/1.1\r\nA: b" it
    // is 14, the header starts at 16, and finding no further break makes it the last one.
    while (pos != std::string::npos && pos < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Header names are case-insensitive in HTTP, so they are compared in lower case.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") content_length = std::strtoul(value.c_str(), nullptr, 10);
        if (name == "authorization") authorization = value;
      }
      pos = next;
    }
    // Refuses bodies above 1 MiB before reading any more of them.
    if (content_length > (1u << 20)) return;
    while (body.size() < content_length) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    // The request takes effect before the delay: counters have moved and a token may be used up
    // while the client is still waiting, even if it then gives up.
    auto [status, answer] = route(request_line, authorization, body);
    milliseconds delay{0};
    {
      std::lock_guard lock(mu);
      // Everything but the CA request waits for redeem_delay, including requests that end in 404.
      delay = request_line.starts_with("GET /v1/bootstrap/ca ") ? ca_delay : redeem_delay;
    }
    if (delay.count() > 0) {
      // Nobody else knows this mutex and condition, so the wait ends only when the delay has
      // passed or a stop is requested; after a stop no answer is sent.
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any wait;
      wait.wait_for(lock, stop, delay, [] { return false; });
      if (stop.stop_requested()) return;
    }
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
        http_reason(status), answer.size(), answer);
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  }

  // Holds mu throughout, so checking a token and removing it is one step as seen from other
  // threads.
  std::pair<int, std::string> route(const std::string& request_line, const std::string& authorization,
                                    const std::string& body) {
    std::lock_guard lock(mu);
    // The space after the path makes the match exact: a longer path with the same beginning does
    // not qualify.
    if (request_line.starts_with("GET /v1/bootstrap/ca ")) {
      ++ca_requests;
      return {200, ca_answer.value_or(ca.cert_pem())};
    }
    if (request_line.starts_with("POST /v1/bootstrap/onboarding ")) {
      ++redeem_requests;
      last_redeem_body = body;
      // A scripted answer comes before the token check, so it is given for any token and uses none
      // up, though the request is still counted and its body kept.
      if (redeem_answer) return {redeem_status, *redeem_answer};
      if (!authorization.starts_with("Bearer ") || !tokens.contains(authorization.substr(7))) {
        return {401, R"({"error":"unknown token"})"};
      }
      // With exceptions turned off, invalid JSON gives a discarded value, which is not an object
      // and so leads to the 400 below.
      nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
      if (!request.is_object() || !request.contains("csrPem") || !request["csrPem"].is_string()) {
        return {400, R"({"error":"no csrPem"})"};
      }
      // The number is taken before signing, so a refused request leaves a gap in the node ids.
      std::string node_id = fmt::format("node-{}", next_node++);
      auto cert = ca.sign_csr(request["csrPem"].get<std::string>(), node_id);
      if (!cert) return {400, nlohmann::json{{"error", cert.error()}}.dump()};
      // Happens only after signing succeeded, so a node whose request was refused can try again
      // with the same token.
      tokens.erase(authorization.substr(7));  // a token is redeemed once
      // caCertPem is the issuing CA's certificate alone, so a node under an intermediate does not
      // see the root here either.
      nlohmann::json answer = {{"nodeId", node_id},
                               {"cluster", "test-cluster"},
                               {"clientCertPem", *cert},
                               {"tunnelEndpoint", tunnel_endpoint},
                               {"certNotAfter", 1900000000},
                               {"caCertPem", ca.cert_pem()},
                               {"status", "active"}};
      return {200, answer.dump()};
    }
    return {404, R"({"error":"not found"})"};
  }

  // --- tunnel ---

  void serve_listener(Listener* l, std::stop_token stop) {
    while (!stop.stop_requested()) {
      UniqueFd conn = accept_one(l->fd.get());
      if (!conn) continue;
      {
        std::lock_guard lock(mu);
        ++l->accepted;
      }
      cv.notify_all();
      // Each `continue` goes on with the accept loop. A connection that was not moved elsewhere is
      // closed at the end of the iteration, which is all that CloseAtOnce needs.
      switch (l->options.mode) {
        case ListenerOptions::Mode::Stall: {
          std::lock_guard lock(mu);
          l->held.push_back(std::move(conn));
          continue;
        }
        case ListenerOptions::Mode::CloseAtOnce: continue;
        case ListenerOptions::Mode::Plain: {
          // The flags are read first so that adding O_NONBLOCK keeps the others.
          int flags = ::fcntl(conn.get(), F_GETFL);
          ::fcntl(conn.get(), F_SETFL, flags | O_NONBLOCK);
          start_session(l->port, na::plain_stream(std::move(conn)), "");
          continue;
        }
        case ListenerOptions::Mode::Mtls: {
          // The handshake runs blocking on the accept thread; the limit stops a silent peer from
          // keeping others out.
          set_timeouts(conn.get(), 5);
          na::SslPtr ssl(SSL_new(l->ctx.get()));
          na::attach_socket(ssl.get(), conn.get());
          if (SSL_accept(ssl.get()) != 1) {
            ERR_clear_error();
            continue;
          }
          std::string cn = peer_cn(ssl.get());
          // The handshake's limit must not apply to the tunnel, which may be quiet for long, so it
          // is removed before the socket becomes non-blocking.
          set_timeouts(conn.get(), 0);
          int flags = ::fcntl(conn.get(), F_GETFL);
          ::fcntl(conn.get(), F_SETFL, flags | O_NONBLOCK);
          // The stream receives the socket and the TLS state together; release() keeps the local
          // pointer from freeing the latter.
          start_session(l->port, na::tls_stream(std::move(conn), ssl.release()), cn);
          continue;
        }
      }
    }
  }

  // Puts a gRPC client on an accepted stream and starts the session's tasks. The roles are
  // reversed here: the node dialled, but this side makes the calls. If the pump does not start, no
  // session is recorded.
  void start_session(uint16_t port, std::unique_ptr<na::Stream> stream, std::string cn) {
    UniqueFd local;
    auto pump = na::Pump::start(std::move(stream), local);
    if (!pump) return;
    auto s = std::make_shared<Session>();
    s->port = port;
    s->peer_cn = std::move(cn);
    s->pump = std::move(*pump);
    grpc::ChannelArguments args;
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "kovra-node");
    // release() hands the descriptor over to the channel, so it must not be closed here as well.
    s->client = std::make_unique<NodeAgentClient>(
        grpc::CreateCustomInsecureChannelFromFd("fake-cplane", local.release(), args));
    SessionScript sc;
    {
      std::lock_guard lock(mu);
      s->id = next_session++;
      // A copy, so set_script affects sessions started later and leaves running ones alone.
      sc = script;
    }
    // The tasks get a plain pointer because a shared one would make the session keep itself alive
    // through its own tasks. It stays valid, as the tasks are joined before the other fields are
    // destroyed.
    Session* raw = s.get();
    // The end of the connection.
    (void)s->tasks.spawn("cplane-watch", [raw](std::stop_token st) {
      // Waits in slices of an hour and starts again, so a session may last any length of time.
      while (!st.stop_requested() && !raw->pump->wait_until(Clock::now() + std::chrono::hours(1), st)) {
      }
      std::lock_guard lock(raw->mu);
      raw->open = false;
      auto now = Clock::now();
      raw->lasted = secs(now - raw->start);
      // Counts from the start of our last call: with a call at 20 s and the end at 50 s, lasted is
      // 50 and silent 30.
      raw->silent = secs(now - raw->last_call);
      auto end = raw->pump->end();
      raw->end = end == na::Pump::End::Stopped ? "closed by us"
                 : end == na::Pump::End::Failed ? raw->pump->error()
                                                : "peer closed";
      raw->cv.notify_all();
    });
    // Identify, then the Report stream.
    (void)s->tasks.spawn("cplane-driver", [raw, sc](std::stop_token st) {
      // The answer is ignored, so the Report stream is opened even when Identify fails.
      if (sc.identify) {
        raw->stamp();
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        (void)raw->client->identify({}, &ctx);
      }
      if (!sc.report || st.stop_requested()) return;
      // Has no deadline, since the stream is meant to last as long as the session.
      auto ctx = std::make_unique<grpc::ClientContext>();
      {
        std::lock_guard lock(raw->mu);
        // Published before the call begins so that stop() can cancel it. The pointer survives the
        // move below, which passes on ownership without moving the context itself.
        raw->report_ctx = ctx.get();
        raw->last_call = Clock::now();
      }
      auto stream = raw->client->report({}, std::move(ctx));
      for (;;) {
        auto next = stream.next();
        if (!next || !next->has_value()) break;
        std::lock_guard lock(raw->mu);
        // Caps the memory used; later reports are still read, so the node is not held back, but
        // they are dropped.
        if (raw->reports.size() < 10000) raw->reports.push_back(std::move(**next));
        raw->cv.notify_all();
      }
      std::lock_guard lock(raw->mu);
      // Cleared under mu before the stream goes away on return, so stop() cannot cancel a context
      // that no longer exists.
      raw->report_ctx = nullptr;
    });
    if (sc.health_interval.count() > 0) {
      (void)s->tasks.spawn("cplane-health", [raw, sc](std::stop_token st) {
        std::mutex m;
        std::unique_lock lock(m);
        std::condition_variable_any cv;
        // The predicate is always false, so the wait returns false both after an interval and on a
        // stop; the check inside tells them apart. The first HealthCheck comes one full interval
        // after the start, by default at 20 s.
        while (!cv.wait_for(lock, st, sc.health_interval, [] { return false; })) {
          if (st.stop_requested()) return;
          raw->stamp();
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
          (void)raw->client->health_check({}, &ctx);
        }
      });
    }
    {
      std::lock_guard lock(mu);
      // Added only once the client and tasks exist, so a session that wait_sessions reports can be
      // called at once, though its first Identify may still be running.
      sessions.push_back(std::move(s));
    }
    cv.notify_all();
  }
};

// The TLS context and the listening socket are ready before the thread starts, so bootstrap_port()
// is valid as soon as the constructor returns.
FakeCplane::FakeCplane(std::vector<std::string> names, CaShape shape)
    : state_(std::make_shared<State>(std::move(names), shape)) {
  State& s = *state_;
  s.https_ctx = server_ctx(s.good, nullptr);
  s.bootstrap_fd = listen_loopback(s.bootstrap_port);
  (void)s.tasks.spawn("cplane-https", [st = state_.get()](std::stop_token stop) { st->serve_bootstrap(stop); });
}

// The accept loops are joined first, after which no new session can appear and the copied list is
// complete. The sessions are then stopped without holding the shared mutex.
FakeCplane::~FakeCplane() {
  state_->tasks.stop_and_join();
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(state_->mu);
    sessions = state_->sessions;
  }
  for (auto& s : sessions) s->stop();
}

const FakeCa& FakeCplane::ca() const { return state_->ca; }
uint16_t FakeCplane::bootstrap_port() const { return state_->bootstrap_port; }

// The first token looks like kovra_ob_t1, a dot, 24 hex characters, a dot and the 43-character
// fingerprint. The counter keeps tokens distinct whatever the secret is.
std::string FakeCplane::issue_token() {
  std::lock_guard lock(state_->mu);
  unsigned char secret[12];
  RAND_bytes(secret, sizeof secret);
  std::string hex;
  for (unsigned char b : secret) hex += fmt::format("{:02x}", b);
  std::string token = fmt::format("kovra_ob_t{}.{}.{}", state_->next_token++, hex, state_->ca.fingerprint());
  state_->tokens.insert(token);
  return token;
}

// An empty endpoint lets the next listen() fill in its own address.
void FakeCplane::set_tunnel_endpoint(std::string endpoint) {
  std::lock_guard lock(state_->mu);
  state_->tunnel_endpoint = std::move(endpoint);
}

// Passing nullopt brings back the real certificate as the answer.
void FakeCplane::set_ca_answer(std::optional<std::string> body) {
  std::lock_guard lock(state_->mu);
  state_->ca_answer = std::move(body);
}

// Passing nullopt brings back the real redemption, and `status` then has no effect.
void FakeCplane::set_redeem_answer(std::optional<std::string> body, int status) {
  std::lock_guard lock(state_->mu);
  state_->redeem_answer = std::move(body);
  state_->redeem_status = status;
}

void FakeCplane::set_answer_delays(milliseconds ca, milliseconds redeem) {
  std::lock_guard lock(state_->mu);
  state_->ca_delay = ca;
  state_->redeem_delay = redeem;
}

int FakeCplane::ca_requests() const {
  std::lock_guard lock(state_->mu);
  return state_->ca_requests;
}

int FakeCplane::redeem_requests() const {
  std::lock_guard lock(state_->mu);
  return state_->redeem_requests;
}

std::string FakeCplane::last_redeem_body() const {
  std::lock_guard lock(state_->mu);
  return state_->last_redeem_body;
}

// Binds, prepares TLS if the mode needs it and starts an accept thread. options.cert matters only
// for Mtls.
uint16_t FakeCplane::listen(ListenerOptions options) {
  auto l = std::make_unique<Listener>();
  l->options = options;
  l->fd = listen_loopback(l->port);
  State& s = *state_;
  if (options.mode == ListenerOptions::Mode::Mtls) {
    const auto& identity = options.cert == ListenerOptions::Cert::WrongName ? s.wrong_name
                           : options.cert == ListenerOptions::Cert::WrongCa ? s.wrong_ca
                                                                            : s.good;
    // Whatever certificate the listener shows, clients are checked against the real CA, so the
    // wrong-certificate cases differ only on the server's side.
    l->ctx = server_ctx(identity, &s.ca);
  }
  Listener* raw = l.get();
  uint16_t port = l->port;
  std::lock_guard lock(s.mu);
  // Fills in an endpoint only if there is none, so one set by the test, or by an earlier listener,
  // stays.
  if (s.tunnel_endpoint.empty()) s.tunnel_endpoint = fmt::format("127.0.0.1:{}", port);
  s.listeners.push_back(std::move(l));
  (void)s.tasks.spawn("cplane-listen", [st = &s, raw](std::stop_token stop) { st->serve_listener(raw, stop); });
  return port;
}

void FakeCplane::set_script(SessionScript script) {
  std::lock_guard lock(state_->mu);
  state_->script = script;
}

// Counts sessions that have ended as well: after one session and a reconnect, a test waits for 2,
// not 1.
std::optional<int> FakeCplane::wait_sessions(int count, milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, timeout, [&] { return static_cast<int>(state_->sessions.size()) >= count; })) {
    return std::nullopt;
  }
  return state_->sessions[count - 1]->id;
}

// Returns nullopt for an unknown id as well as on timeout; for a session that has already ended it
// returns at once.
std::optional<SessionInfo> FakeCplane::wait_end(int id, milliseconds timeout) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(state_->mu);
    for (auto& x : state_->sessions) {
      if (x->id == id) s = x;
    }
  }
  if (!s) return std::nullopt;
  {
    std::unique_lock lock(s->mu);
    if (!s->cv.wait_for(lock, timeout, [&] { return !s->open; })) return std::nullopt;
  }
  // Called after the lock above is released, because info() takes the same mutex.
  return s->info();
}

std::vector<SessionInfo> FakeCplane::sessions() const {
  std::vector<std::shared_ptr<Session>> list;
  {
    std::lock_guard lock(state_->mu);
    // Copying the list first means the shared mutex is not held while each session is locked in
    // turn.
    list = state_->sessions;
  }
  std::vector<SessionInfo> out;
  for (auto& s : list) out.push_back(s->info());
  return out;
}

int FakeCplane::accepted(uint16_t port) const {
  std::lock_guard lock(state_->mu);
  for (auto& l : state_->listeners) {
    if (l->port == port) return l->accepted;
  }
  return 0;
}

namespace {

grpc::Status no_session() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no open session"); }

// gRPC deadlines are points in time, and a ClientContext serves a single call, so each call needs
// a fresh one made just before it.
std::unique_ptr<grpc::ClientContext> bounded(std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + limit);
  return ctx;
}

}  // namespace

// The pattern for the single calls below: pick the session, note the time of the call, then call
// with a 10-second deadline. The shared pointer keeps the session alive meanwhile, and the
// temporary context lives until the call has returned.
std::expected<kovra::node::IdentifyResponse, grpc::Status> FakeCplane::identify() {
  auto s = state_->newest_open();
  if (!s) return std::unexpected(no_session());
  s->stamp();
  return s->client->identify({}, bounded().get());
}

std::expected<kovra::node::HealthCheckResponse, grpc::Status> FakeCplane::health_check() {
  auto s = state_->newest_open();
  if (!s) return std::unexpected(no_session());
  s->stamp();
  return s->client->health_check({}, bounded().get());
}

// Sends one assignment on a new stream and returns the first acknowledgement. An error from the
// node and a stream that ends without an answer are reported as different statuses.
std::expected<kovra::node::AssignmentAck, grpc::Status> FakeCplane::push(const kovra::node::NodeAssignment& assignment) {
  auto s = state_->newest_open();
  if (!s) return std::unexpected(no_session());
  s->stamp();
  auto stream = s->client->apply_assignment(bounded());
  stream.send(assignment);
  auto ack = stream.next();
  // Our side is closed only after the acknowledgement has been read; the node can then finish the
  // call, and the loop reads until it has.
  stream.finish_sending();
  for (;;) {  // drain to the call's end
    auto more = stream.next();
    if (!more || !more->has_value()) break;
  }
  if (!ack) return std::unexpected(ack.error());
  if (!ack->has_value()) return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "no acknowledgement"));
  return **ack;
}

std::expected<kovra::node::RenewCertResponse, grpc::Status> FakeCplane::renew_cert() {
  auto s = state_->newest_open();
  if (!s) return std::unexpected(no_session());
  s->stamp();
  return s->client->renew_cert({}, bounded().get());
}

grpc::Status FakeCplane::install_cert(const std::string& cert_pem) {
  auto s = state_->newest_open();
  if (!s) return no_session();
  s->stamp();
  kovra::node::InstallCertRequest req;
  req.set_cert_pem(cert_pem);
  auto r = s->client->install_cert(req, bounded().get());
  return r ? grpc::Status::OK : r.error();
}

std::expected<kovra::node::BeginControlPlaneAdoptionResponse, grpc::Status> FakeCplane::begin_adoption(uint64_t raft_id) {
  auto s = state_->newest_open();
  if (!s) return std::unexpected(no_session());
  s->stamp();
  kovra::node::BeginControlPlaneAdoptionRequest req;
  req.set_raft_id(raft_id);
  return s->client->begin_control_plane_adoption(req, bounded().get());
}

grpc::Status FakeCplane::install_adoption(const kovra::node::InstallControlPlaneAdoptionRequest& request) {
  auto s = state_->newest_open();
  if (!s) return no_session();
  s->stamp();
  auto r = s->client->install_control_plane_adoption(request, bounded().get());
  return r ? grpc::Status::OK : r.error();
}

// Uses the last session added even if it has ended, unlike the calls above, so its reports can
// still be read. The list always starts from the session's first report: having seen 3, a test
// asks for 4 to wait for another. On timeout it returns what there is.
std::vector<kovra::node::NodeReport> FakeCplane::reports(size_t min_count, milliseconds timeout) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->sessions.empty()) s = state_->sessions.back();
  }
  if (!s) return {};
  std::unique_lock lock(s->mu);
  s->cv.wait_for(lock, timeout, [&] { return s->reports.size() >= min_count; });
  return s->reports;
}

// The timeout is the call's deadline, so running out of time shows up as a failed read: the result
// then has found false and the status set. An error is returned only when there is no open
// session.
std::expected<FakeCplane::ConsoleResult, grpc::Status> FakeCplane::console(const std::string& vm_id,
                                                                         const std::string& data,
                                                                         const std::string& expect,
                                                                         milliseconds timeout) {
  auto s = state_->newest_open();
  if (!s) return std::unexpected(no_session());
  s->stamp();
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  auto call = s->client->console(std::move(ctx));
  kovra::node::ConsoleFrame first, second;
  first.set_vm_id(vm_id);
  second.set_data(data);
  call.send(first);
  call.send(second);
  ConsoleResult result;
  for (;;) {
    auto next = call.next();
    if (!next || !next->has_value()) {
      result.status = next ? grpc::Status::OK : next.error();
      return result;
    }
    result.output += (*next)->data();
    result.vm_ids_empty = result.vm_ids_empty && (*next)->vm_id().empty();
    // Searches all the output so far, so text split over frames, such as "log" and then "in:",
    // still matches "login:".
    if (result.output.find(expect) != std::string::npos) break;
  }
  result.found = true;
  // The console may go on sending without end, so the call is cancelled before the rest is
  // drained; the status of that cancellation is not kept.
  call.context().TryCancel();
  for (;;) {  // drain to the call's end
    auto more = call.next();
    if (!more || !more->has_value()) break;
  }
  return result;
}

// Returns once the pump has been told to stop. The session counts as open until its watch task
// records the end, so use wait_end to be sure of it.
bool FakeCplane::close_session() {
  auto s = state_->newest_open();
  if (!s) return false;
  s->pump->stop();
  return true;
}

}  // namespace kovra::testing
