/*
 * Serves canned answers over plain HTTP on a loopback port picked by the system. One background
 * task accepts connections in turn, reads the request head, counts the path, looks up its answer
 * and sends it before closing. Tests set answers and read counts from other threads, so both maps
 * share a mutex that is not held during network I/O. Waits and sends watch the stop token, so the
 * destructor can end and join the task.
 */
#include "kovra/node_agent/testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kovra/base/sync/stop_event.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/base/unique_fd.h"

namespace kovra::node_agent::testing {
namespace {

// Sends wait at most this long at a time (SO_SNDTIMEO), so a stop is seen while a
// client does not read.
constexpr timeval kSendSlice{0, 200'000};

// Loops because send may take only part of the data. A send timeout shows up as EAGAIN and is
// retried until a stop is requested. MSG_NOSIGNAL turns a closed peer into an error return instead
// of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view data, std::stop_token stop) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && !stop.stop_requested()) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

struct HttpServer::State {
  kovra::UniqueFd listen_fd;
  uint16_t port = 0;
  mutable std::mutex mu;
  std::map<std::string, HttpAnswer> routes;
  std::map<std::string, int> counts;
  kovra::sync::TaskGroup tasks;  // declared last: stopped and joined first

  // The request line's path, after reading the whole head.
  std::optional<std::string> read_request(int fd, std::stop_token stop) {
    std::string head;
    char buf[4096];
    // Searches all of the collected text each time, because the blank line can be split across two
    // reads. The size limit bounds memory for a head that never ends.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      // Wakes every 200 ms so that a silent client cannot delay a stop for long.
      if (::poll(&p, 1, 200) <= 0) {
        if (stop.stop_requested()) return std::nullopt;
        continue;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      head.append(buf, static_cast<size_t>(n));
    }
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving "/a". A query string stays part of
    // the path and so of the route key.
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
    return head.substr(sp1 + 1, sp2 - sp1 - 1);
  }

  void serve(int fd, std::stop_token stop) {
    auto path = read_request(fd, stop);
    if (!path) return;
    HttpAnswer answer;
    {
      std::lock_guard lock(mu);
      // Counted before the lookup, so paths without a route and answers that later fail to send
      // are included.
      ++counts[*path];
      auto it = routes.find(*path);
      if (it == routes.end()) {
        answer.status = 404;
        answer.body = "not found";
      } else {
        // Copied so that the lock can be released before sending, while route() may replace the
        // entry.
        answer = it->second;
      }
    }
    uint64_t length = answer.zeros.value_or(answer.body.size());
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", answer.status,
                                   reason(answer.status), length);
    if (answer.location) head += fmt::format("Location: {}\r\n", *answer.location);
    head += "\r\n";
    if (!send_all(fd, head, stop)) return;
    // The header still announces the full length, so a client sees a broken transfer: a 10-byte
    // body with cut_after 4 announces 10 and sends 4.
    uint64_t to_send = answer.cut_after ? std::min(*answer.cut_after, length) : length;
    if (answer.zeros) {
      // One shared 1 MiB block serves any size without building the body in memory: 3,000,000
      // zeros go out as 1,048,576 twice and then 902,848.
      static const std::string kZeros(1 << 20, '\0');
      for (uint64_t sent = 0; sent < to_send;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(to_send - sent, kZeros.size()));
        if (!send_all(fd, std::string_view(kZeros).substr(0, n), stop)) return;
        sent += n;
      }
      return;
    }
    send_all(fd, std::string_view(answer.body).substr(0, to_send), stop);
  }

  void accept_loop(std::stop_token stop) {
    auto stop_event = kovra::sync::StopEvent::create(stop);
    if (!stop_event) return;
    while (!stop.stop_requested()) {
      // The poll has no timeout; the stop event's descriptor is what wakes it. The listener then
      // usually has no events, and the loop condition ends the task.
      pollfd p[2] = {{listen_fd.get(), POLLIN, 0}, {stop_event->fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || p[0].revents == 0) continue;
      kovra::UniqueFd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendSlice, sizeof kSendSlice);
      // Served inline, so further clients wait in the listen backlog until this one is finished.
      serve(conn.get(), stop);
      ::shutdown(conn.get(), SHUT_WR);
    }
  }
};

HttpServer::HttpServer() : state_(std::make_shared<State>()) {
  kovra::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, which asks the kernel for a free one; getsockname below reads back the
  // choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd.get(), 16);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  state_->port = ntohs(a.sin_port);
  // Spawned last, because the task uses the listening descriptor set above.
  state_->listen_fd = std::move(fd);
  (void)state_->tasks.spawn("http-server", [s = state_.get()](std::stop_token st) { s->accept_loop(st); });
}

// The task holds a raw pointer to the state, so it must be joined before the state is released.
HttpServer::~HttpServer() { state_->tasks.stop_and_join(); }

uint16_t HttpServer::port() const { return state_->port; }
std::string HttpServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }

void HttpServer::route(const std::string& path, HttpAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->routes[path] = std::move(answer);
}

// Gives 0 for a path never requested, without adding an entry.
int HttpServer::requests(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->counts.find(path);
  return it == state_->counts.end() ? 0 : it->second;
}

}  // namespace kovra::node_agent::testing
