/*
 * Relays HTTP/1.1 requests from loopback clients to an upstream port, counting GETs per object key
 * and failing, delaying or cutting short those whose key has a fault set. start() binds a port and
 * spawns the accept loop, which spawns one task per client connection; each task opens its own
 * upstream connection and handles its requests in turn. The fault and count maps are shared by
 * callers and connection tasks, so they are touched only under mu_. A fault is looked up once a
 * request has been read whole, so it must be set before then to apply.
 */
#include "kovra/testing/s3_fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "http.h"

namespace kovra::testing {

namespace {

using http::fill;
using http::read_head;
using http::send_all;

kovra::UniqueFd connect_loopback(uint16_t port) {
  kovra::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  // Without this, Nagle's algorithm could hold back a small write that follows another, such as a
  // body sent after its head.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The object key of a request line "GET /<bucket>/<key>?query HTTP/1.1".
std::string key_of(std::string_view first_line, std::string& method) {
  // "GET /b/x/y?p=1 HTTP/1.1" gives method "GET" and key "x/y". The key stays percent-encoded as
  // sent, so faults and counts must use that form. A bucket-level request such as "/b?list-type=2"
  // has the empty key.
  size_t sp = first_line.find(' ');
  method = std::string(first_line.substr(0, sp));
  size_t sp2 = first_line.find(' ', sp + 1);
  std::string_view target = first_line.substr(sp + 1, sp2 - sp - 1);
  target = target.substr(0, target.find('?'));
  if (target.starts_with('/')) target.remove_prefix(1);
  size_t slash = target.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(target.substr(slash + 1));
}

}  // namespace

std::expected<std::unique_ptr<S3FaultProxy>, std::string> S3FaultProxy::start(uint16_t upstream_port) {
  std::unique_ptr<S3FaultProxy> proxy(new S3FaultProxy());
  proxy->upstream_ = upstream_port;
  proxy->listener_ = kovra::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (proxy->listener_.get() < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(proxy->listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(proxy->listener_.get(), 64) != 0) {
    return std::unexpected(fmt::format("listen: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(proxy->listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  proxy->port_ = ntohs(addr.sin_port);
  // The raw pointer stays valid because the destructor joins the tasks. The spawn comes last,
  // since the loop reads listener_ and its connections read upstream_.
  S3FaultProxy* self = proxy.get();
  auto spawned = proxy->tasks_.spawn("s3-proxy-accept", [self](std::stop_token stop) { self->accept_loop(stop); });
  if (!spawned) return std::unexpected("no thread for the proxy");
  return proxy;
}

// Joined before any member is destroyed, because the running tasks use the maps, the mutex and the
// listener through this.
S3FaultProxy::~S3FaultProxy() { tasks_.stop_and_join(); }

std::string S3FaultProxy::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

void S3FaultProxy::set_fault(const std::string& key, FaultSpec spec) {
  std::lock_guard lock(mu_);
  faults_[key] = spec;
}

void S3FaultProxy::clear_fault(const std::string& key) {
  std::lock_guard lock(mu_);
  faults_.erase(key);
}

void S3FaultProxy::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

int S3FaultProxy::gets(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = gets_.find(key);
  return it == gets_.end() ? 0 : it->second;
}

std::map<std::string, int> S3FaultProxy::all_gets() const {
  std::lock_guard lock(mu_);
  return gets_;
}

std::optional<S3FaultProxy::FaultSpec> S3FaultProxy::fault_for(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = faults_.find(key);
  // The spec is returned by value, so the caller can go on using it after the lock is released and
  // the entry erased.
  if (it == faults_.end()) return std::nullopt;
  return it->second;
}

void S3FaultProxy::accept_loop(std::stop_token stop) {
  int lfd = listener_.get();
  // A blocked accept4 does not notice a stop request; shutting the listener down makes it fail and
  // the loop return. The descriptor is not closed here, so its number cannot be reused while the
  // loop still holds it.
  std::stop_callback wake(stop, [lfd] { ::shutdown(lfd, SHUT_RDWR); });
  while (!stop.stop_requested()) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // A signal, or a client that gave up while still queued, concerns one call only; other
      // errors end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The lambda is mutable so that the move-only descriptor can be handed on to serve().
    auto spawned = tasks_.spawn("s3-proxy-conn", [this, fd = kovra::UniqueFd(c)](std::stop_token s) mutable {
      serve(s, std::move(fd));
    });
    if (!spawned) return;
  }
}

void S3FaultProxy::serve(std::stop_token stop, kovra::UniqueFd client) {
  kovra::UniqueFd upstream = connect_loopback(upstream_);
  if (upstream.get() < 0) return;
  int cfd = client.get(), ufd = upstream.get();
  // Shutting both sockets down ends whichever read or write the task is blocked in. Declared after
  // both descriptors, the callback is destroyed before they close.
  std::stop_callback wake(stop, [cfd, ufd] {
    ::shutdown(cfd, SHUT_RDWR);
    ::shutdown(ufd, SHUT_RDWR);
  });
  std::mutex sleep_mu;
  std::condition_variable_any sleeper;
  // These outlive one request: bytes read beyond the current message stay here as the start of the
  // next.
  std::string from_client, from_server;
  for (;;) {
    auto req = read_head(cfd, from_client);
    if (!req) return;
    // The body is consumed even if a 500 follows, or its bytes would be parsed as the next request
    // head.
    if (!fill(cfd, from_client, req->content_length)) return;
    std::string body = from_client.substr(0, req->content_length);
    from_client.erase(0, req->content_length);
    std::string method;
    std::string key = key_of(req->first_line, method);
    if (method == "GET") {
      // Counted before the fault is applied, so a GET answered with 500 and its retry make 2.
      std::lock_guard lock(mu_);
      ++gets_[key];
    }
    auto fault = fault_for(key);
    if (fault && fault->fault == Fault::Status500) {
      std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code><Message>We "
                        "encountered an internal error. Please try again.</Message></Error>";
      std::string resp = fmt::format(
          "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/xml\r\nContent-Length: {}\r\n\r\n{}",
          xml.size(), xml);
      if (!send_all(cfd, resp)) return;
      continue;
    }
    if (fault && fault->fault == Fault::Delay) {
      // Held until the delay has passed or the fault is lifted.
      auto until = std::chrono::steady_clock::now() + fault->delay;
      // The end time is fixed on entry, so a new delay set meanwhile does not move it. Once the
      // wait ends, the request is forwarded as usual.
      while (std::chrono::steady_clock::now() < until) {
        auto still = fault_for(key);
        if (!still || still->fault != Fault::Delay) break;
        std::unique_lock lock(sleep_mu);
        // The predicate is constantly false, so this is a 20 ms sleep that a stop request cuts
        // short.
        if (sleeper.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; }) || stop.stop_requested()) {
          return;
        }
      }
    }
    if (!send_all(ufd, req->bytes) || !send_all(ufd, body)) return;
    auto resp = read_head(ufd, from_server);
    if (!resp) return;
    bool head_only = method == "HEAD";
    // A HEAD response may state a Content-Length but carries no body; waiting for one would block.
    uint64_t length = head_only ? 0 : resp->content_length;
    if (fault && fault->fault == Fault::CutBody) {
      // The head goes out with its full length but only half the body: for 1000 bytes the client
      // gets 500 and then the end of the connection.
      if (!fill(ufd, from_server, length)) return;
      send_all(cfd, resp->bytes);
      send_all(cfd, std::string_view(from_server).substr(0, length / 2));
      return;  // closes both connections
    }
    if (!send_all(cfd, resp->bytes)) return;
    // Streams the body through as it arrives.
    uint64_t left = length;
    while (left > 0) {
      if (from_server.empty() && !fill(ufd, from_server, 1)) return;
      // Capped at what is left of this body, so that bytes of a later response stay buffered.
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, from_server.size()));
      if (!send_all(cfd, std::string_view(from_server).substr(0, n))) return;
      from_server.erase(0, n);
      left -= n;
    }
  }
}

}  // namespace kovra::testing
