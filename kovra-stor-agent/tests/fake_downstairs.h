// A scripted storage node for client tests: accepts TCP connections on a loopback port, decodes
// each request frame and answers with whatever the test's handler returns.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kovra/testing/ports.h"
#include "kovra/stor_wire/framing.h"
#include "kovra/stor_wire/socket_addr.h"

namespace kovra::stor_agent::testing {

// Runs a small TCP server on one background thread, which polls the listener and the open
// connections together. Bytes read from a connection gather in its own buffer until a whole frame
// decodes; the message is then recorded, passed to the handler, and the handler's return value is
// written back. The handler runs on that thread, so one that blocks holds up every connection and
// the destructor's join. Tests talk to the thread through atomic flags and a mutex-guarded list of
// messages.
class FakeDownstairs {
 public:
  using Handler = std::function<kovra::stor_wire::Message(const kovra::stor_wire::Message&)>;

  explicit FakeDownstairs(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // Binding with port 0 lets the kernel pick a free port, so it has to be read back before
    // addr() can give it out.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDownstairs() {
    stop_ = true;
    // The thread sees stop_ after at most one 10 ms poll once it is idle; joining before the close
    // keeps it from polling a closed descriptor.
    thread_.join();
    ::close(listen_fd_);
  }

  kovra::stor_wire::SocketAddr addr() const { return kovra::stor_wire::SocketAddr::v4({127, 0, 0, 1}, port_); }
  // Every request received, in order.
  std::vector<kovra::stor_wire::Message> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Connections whose peer has closed them.
  int closed_connections() const { return closed_.load(); }
  // Closes every connection accepted so far, as a node that goes away does; it keeps listening.
  void hang_up() { hang_up_ = true; }

  // An address nobody listens on.
  static kovra::stor_wire::SocketAddr refusing_addr() {
    return kovra::stor_wire::SocketAddr::v4({127, 0, 0, 1}, kovra::testing::free_port());
  }

 private:
  struct Conn {
    int fd;
    kovra::stor_wire::InputBuffer in;
  };

  void serve() {
    std::vector<Conn> conns;
    while (!stop_) {
      // The exchange clears the request, so one hang_up() closes one set of connections; these are
      // not counted in closed_.
      if (hang_up_.exchange(false)) {
        for (auto& c : conns) ::close(c.fd);
        conns.clear();
      }
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // replies go out at once
        conns.push_back(Conn{fd, kovra::stor_wire::InputBuffer()});
      }
      // Bounded by fds, not conns: a connection accepted in this pass has no poll entry yet and
      // waits for the next one.
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        Conn& c = conns[i - 1];
        uint8_t buf[65536];
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(c.fd);
          // Only marked here, because erasing inside the loop would break the i - 1 pairing with
          // fds.
          c.fd = -1;
          ++closed_;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        // One read may bring several frames or part of one; an unfinished frame stays buffered.
        for (;;) {
          auto m = kovra::stor_wire::framing::decode(c.in);
          if (!m || !m->has_value()) break;
          {
            // Recorded before the reply goes out, so a client holding its answer finds the request
            // in received(). The lock ends before the handler runs, so the handler may call
            // received() itself.
            std::lock_guard lock(mu_);
            received_.push_back(**m);
          }
          auto reply = kovra::stor_wire::framing::encode(handler_(**m)).value().contiguous();
          (void)!::write(c.fd, reply.data(), reply.size());
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
    for (auto& c : conns) ::close(c.fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hang_up_{false};
  std::atomic<int> closed_{0};
  std::mutex mu_;
  std::vector<kovra::stor_wire::Message> received_;
  std::thread thread_;
};

// Answers Hello with HelloAck and OpenChunk with ChunkOpened (session = req).
inline kovra::stor_wire::Message standard_reply(const kovra::stor_wire::Message& m) {
  using namespace kovra::stor_wire;
  if (m.is<Hello>()) return HelloAck{kProtocolVersion, SocketAddr::v4({127, 0, 0, 1}, 50057)};
  if (auto* open = m.get_if<OpenChunk>()) {
    ChunkOpened ok;
    ok.req = open->req;
    // Request 7 opens session 7; the cast keeps only the low 32 bits.
    ok.session = SessionId{static_cast<uint32_t>(open->req)};
    ok.geom = ChunkGeom::standard();
    return ok;
  }
  return Pong{};
}

}  // namespace kovra::stor_agent::testing
