// Requests of a cancellable client against a store that takes connections and never answers (a
// stopped server): they end once their caller gives up, not at the whole-request timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kovra/repo/s3.h"

namespace kovra::repo {
namespace {

using std::chrono::milliseconds;

// A listener on loopback that nobody accepts from: the kernel completes handshakes, no byte is
// ever answered.
class SilentStore {
 public:
  SilentStore() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentStore() { ::close(fd_); }
  RepoTarget target() const {
    return {fmt::format("http://127.0.0.1:{}", port_), "us-east-1", "bucket", "", "AKID", "secret"};
  }
  // Whether a connection waits to be accepted.
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(CancellableClient, AHangingRequestEndsOnceItsCallerGivesUp) {
  SilentStore store;
  auto client = S3Client::create(store.target());
  ASSERT_TRUE(client) << client.error().message();
  std::atomic<bool> gave_up{false};
  const S3Client cancellable = client->cancellable([&] { return gave_up.load(); });
  std::jthread caller_gives_up([&] {
    // Once the request is on its way (connected, nothing answered), the caller gives up.
    for (int i = 0; i < 6000 && !store.connected(); ++i) std::this_thread::sleep_for(milliseconds(5));
    gave_up = true;
  });
  auto put = cancellable.put("key", std::vector<uint8_t>(1 << 20, 7));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), RepoErrorKind::Transport);
  EXPECT_EQ(put.error().text(), kCancelledText);
  EXPECT_TRUE(store.connected()) << "the request never reached the store";
}

TEST(CancellableClient, ARequestOfACallerThatGaveUpIsNotSent) {
  SilentStore store;
  auto client = S3Client::create(store.target());
  ASSERT_TRUE(client) << client.error().message();
  auto got = client->cancellable([] { return true; }).get_object("key");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kCancelledText);
  EXPECT_FALSE(store.connected());
}

}  // namespace
}  // namespace kovra::repo
