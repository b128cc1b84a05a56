#include "kovra/node_agent/tunnel/pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kovra/base/error.h"

namespace kovra::node_agent {
namespace {

constexpr size_t kBufferBytes = 64 * 1024;

// Bytes read from one side and not yet written to the other.
struct Buffer {
  std::vector<char> data = std::vector<char>(kBufferBytes);
  size_t begin = 0;
  size_t end = 0;
  bool empty() const { return begin == end; }
  void consumed(size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
};

// After a write to the peer failed: whether the peer had ended the stream in order before
// that, its end either read already (`end_read`) or still queued behind data it sent first
// (read and dropped here: the connection is over, gRPC gets nothing more from it). Under TLS
// only the peer's close_notify is that end. A plain stream has nothing but the end of the
// socket, which a reset that the failed write reported leaves as well, so there any end
// counts. What is queued is bounded by the socket's receive buffer; the limit here only
// keeps a peer that still sends from holding the pump.
bool ended_in_order(Stream& stream, bool end_read) {
  constexpr size_t kDrainLimit = 256 * kBufferBytes;
  if (!end_read) {
    std::vector<char> scratch(kBufferBytes);
    size_t drained = 0;
    for (;;) {
      auto r = stream.read(scratch.data(), scratch.size());
      if (r.io == Stream::Io::Closed) break;
      if (r.io != Stream::Io::Ok) return false;
      drained += r.n;
      if (drained > kDrainLimit) return false;
    }
  }
  const SSL* ssl = stream.ssl();
  return ssl == nullptr || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
}

}  // namespace

std::expected<std::unique_ptr<Pump>, std::string> Pump::start(std::unique_ptr<Stream> stream, kovra::UniqueFd& local) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected("socketpair: " + kovra::errno_text(errno));
  }
  kovra::UniqueFd a(fds[0]), b(fds[1]);
  std::unique_ptr<Pump> pump(new Pump(std::move(stream), std::move(a)));
  if (auto started = pump->tasks_.spawn("kovra-tun-pump", [p = pump.get()](std::stop_token st) { p->run(st); });
      !started) {
    return std::unexpected("starting the pump: " + started.error().message());
  }
  local = std::move(b);
  return pump;
}

Pump::Pump(std::unique_ptr<Stream> stream, kovra::UniqueFd pump_end)
    : stream_(std::move(stream)), end_(std::move(pump_end)) {}

Pump::~Pump() { stop(); }

void Pump::stop() { tasks_.stop_and_join(); }

bool Pump::wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, stop, deadline, [&] { return end_state_ != End::Running; });
}

Pump::End Pump::end() const {
  std::lock_guard lock(mu_);
  return end_state_;
}

std::string Pump::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void Pump::finish(End end, std::string error) {
  if (end == End::LocalClosed || end == End::Stopped) stream_->close_write();
  stream_.reset();
  end_.reset();
  {
    std::lock_guard lock(mu_);
    end_state_ = end;
    error_ = std::move(error);
  }
  cv_.notify_all();
}

void Pump::run(std::stop_token stop) {
  auto wake = kovra::sync::StopEvent::create(stop);
  if (!wake) return finish(End::Failed, wake.error().message());
  Buffer to_local, to_net;
  bool net_eof = false, local_eof = false, net_hup = false;
  Stream::Io net_read_wait = Stream::Io::Ok, net_write_wait = Stream::Io::Ok;

  for (;;) {
    bool progress = true;
    while (progress) {
      progress = false;
      // Peer to gRPC.
      if (!net_eof && to_local.empty()) {
        auto r = stream_->read(to_local.data.data(), to_local.data.size());
        net_read_wait = r.io;
        switch (r.io) {
          case Stream::Io::Ok:
            to_local.end = r.n;
            progress = true;
            break;
          case Stream::Io::Closed: net_eof = true; break;
          case Stream::Io::Failed: return finish(End::Failed, stream_->error());
          default: break;
        }
      }
      if (!to_local.empty()) {
        ssize_t n = ::send(end_.get(), to_local.data.data() + to_local.begin, to_local.end - to_local.begin, MSG_NOSIGNAL);
        if (n > 0) {
          to_local.consumed(static_cast<size_t>(n));
          progress = true;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return finish(End::LocalClosed, {});
        }
      }
      // gRPC to peer.
      if (!local_eof && to_net.empty()) {
        ssize_t n = ::recv(end_.get(), to_net.data.data(), to_net.data.size(), 0);
        if (n > 0) {
          to_net.end = static_cast<size_t>(n);
          progress = true;
        } else if (n == 0) {
          local_eof = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          local_eof = true;
        }
      }
      if (!to_net.empty()) {
        auto r = stream_->write(to_net.data.data() + to_net.begin, to_net.end - to_net.begin);
        net_write_wait = r.io;
        if (r.io == Stream::Io::Ok) {
          to_net.consumed(r.n);
          progress = true;
        } else if (r.io == Stream::Io::Failed || r.io == Stream::Io::Closed) {
          // The peer is gone while gRPC still had bytes for it. A peer that ended the
          // stream in order and only then reset the connection (its kernel does so when
          // bytes of ours are unread on its side as it closes) closed it; only a peer gone
          // without that end failed.
          std::string error = stream_->error();
          if (r.io == Stream::Io::Closed || ended_in_order(*stream_, net_eof)) return finish(End::PeerClosed, {});
          return finish(End::Failed, std::move(error));
        }
      } else {
        net_write_wait = Stream::Io::Ok;
      }
      if (!net_eof && to_local.empty() && stream_->buffered()) progress = true;
    }

    if (net_eof && to_local.empty()) return finish(End::PeerClosed, {});
    if (local_eof && to_net.empty()) return finish(End::LocalClosed, {});

    pollfd fds[3] = {{stream_->fd(), 0, 0}, {end_.get(), 0, 0}, {wake->fd(), POLLIN, 0}};
    auto want = [&](Stream::Io io) {
      if (io == Stream::Io::WantRead) fds[0].events |= POLLIN;
      if (io == Stream::Io::WantWrite) fds[0].events |= POLLOUT;
    };
    if (!net_eof && to_local.empty()) want(net_read_wait);
    if (!to_net.empty()) want(net_write_wait);
    if (!to_local.empty()) fds[1].events |= POLLOUT;
    if (!local_eof && to_net.empty()) fds[1].events |= POLLIN;
    // A hung-up socket polls ready at once: leave it out while nothing would read it.
    if (net_hup && fds[0].events == 0) fds[0].fd = -1;

    int rc = ::poll(fds, 3, -1);
    if (rc < 0 && errno != EINTR) return finish(End::Failed, "poll: " + kovra::errno_text(errno));
    if (fds[2].revents != 0) return finish(End::Stopped, {});
    if (fds[0].revents & (POLLHUP | POLLERR)) net_hup = true;
  }
}

}  // namespace kovra::node_agent
