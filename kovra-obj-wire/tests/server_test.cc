// The server on a loopback port, driven by the client and by raw bytes.
#include "kovra/obj_wire/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kovra/obj_wire/client.h"

namespace kovra::obj_wire {
namespace {

// A store in memory, with switches to make it fail or throw.
class MemoryStore : public BlobStore {
 public:
  StoreResult<uint32_t> put(uint32_t pg, const Uuid& blob, std::span<const uint8_t> data) override {
    if (throw_on_put) throw std::runtime_error("disk on fire");
    if (during_put) during_put();
    std::lock_guard lock(mu_);
    blobs_[{pg, blob}] = {data.begin(), data.end()};
    ++puts;
    return blob_crc(data);
  }
  StoreResult<std::optional<std::vector<uint8_t>>> get(uint32_t pg, const Uuid& blob) override {
    std::lock_guard lock(mu_);
    auto it = blobs_.find({pg, blob});
    if (it == blobs_.end()) return std::nullopt;
    return it->second;
  }
  StoreResult<bool> remove(uint32_t pg, const Uuid& blob) override {
    std::lock_guard lock(mu_);
    return blobs_.erase({pg, blob}) > 0;
  }
  StoreResult<std::optional<BlobStat>> stat(uint32_t pg, const Uuid& blob) override {
    std::lock_guard lock(mu_);
    auto it = blobs_.find({pg, blob});
    if (it == blobs_.end()) return std::nullopt;
    return BlobStat{it->second.size(), blob_crc(it->second)};
  }
  StoreResult<std::vector<BlobEntry>> list(uint32_t pg) override {
    if (fail_list) return std::unexpected(os_error(EIO));
    std::lock_guard lock(mu_);
    std::vector<BlobEntry> out;
    for (auto& [key, data] : blobs_)
      if (key.first == pg) out.push_back({key.second, data.size(), blob_crc(data)});
    return out;
  }
  StoreResult<uint64_t> fence(uint32_t pg, uint64_t epoch) override {
    std::lock_guard lock(mu_);
    uint64_t& f = floors_[pg];
    if (epoch > f) events.push_back("raise");
    f = std::max(f, epoch);
    return f;
  }
  void note(std::string e) {
    std::lock_guard lock(mu_);
    events.push_back(std::move(e));
  }
  std::vector<std::string> event_log() {
    std::lock_guard lock(mu_);
    return events;
  }
  uint64_t floor(uint32_t pg) {
    std::lock_guard lock(mu_);
    return floors_[pg];
  }

  std::function<void()> during_put;
  std::vector<std::string> events;  // under mu_
  std::atomic<bool> throw_on_put{false};
  std::atomic<bool> fail_list{false};
  std::atomic<int> puts{0};

 private:
  std::mutex mu_;
  std::map<std::pair<uint32_t, Uuid>, std::vector<uint8_t>> blobs_;
  std::map<uint32_t, uint64_t> floors_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { finish(); }

  void start(ServerOptions options) {
    auto listener = bind_listener("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    server_ = std::make_unique<BlobServer>(std::move(*listener), store_, options);
    address_ = "127.0.0.1:" + std::to_string(server_->port());
    thread_ = std::thread([this] { outcome_ = server_->serve(); });
  }
  void finish() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    EXPECT_TRUE(outcome_.has_value()) << "a stopped server ends cleanly";
    server_.reset();
  }

  BlobClient client() {
    auto c = BlobClient::connect(address_);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  // A raw connection for hand-made bytes.
  UniqueFd raw() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server_->port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }

  static void send_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  static std::vector<uint8_t> prefix(uint32_t len) {
    return {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  }
  // True when the server closed the connection without sending anything.
  static bool closed_without_answer(int fd) {
    uint8_t b;
    ssize_t n = ::recv(fd, &b, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::unique_ptr<BlobServer> server_;
  std::thread thread_;
  WireResult<void> outcome_;
  std::string address_;
};

const Uuid kA = Uuid::parse("ab000000-0000-4000-8000-000000000001").value();
const Uuid kB = Uuid::parse("cd000000-0000-4000-8000-000000000002").value();

TEST_F(ServerTest, EveryRequestKindRoundTrips) {
  auto c = client();
  std::vector<uint8_t> data = {1, 2, 3, 4};
  auto crc = c.put(3, kA, data, 1);
  ASSERT_TRUE(crc.has_value()) << crc.error().message();
  EXPECT_EQ(*crc, blob_crc(data));
  EXPECT_EQ(c.get(3, kA).value(), data);
  EXPECT_EQ(c.get(3, kB).value(), std::nullopt) << "a missing blob is NotFound, not an error";
  EXPECT_EQ(c.stat(3, kA).value(), (BlobStat{4, blob_crc(data)}));
  EXPECT_EQ(c.stat(3, kB).value(), std::nullopt);
  EXPECT_EQ(c.list(3).value(), (std::vector<BlobEntry>{{kA, 4, blob_crc(data)}}));
  EXPECT_TRUE(c.list(4).value().empty());
  EXPECT_EQ(c.remove(3, kA, 1).value(), true);
  EXPECT_EQ(c.remove(3, kA, 1).value(), false);
  EXPECT_EQ(c.fence(3, 0).value(), 1u);
}

TEST_F(ServerTest, EpochFloorsFenceOlderWriters) {
  auto c = client();
  ASSERT_EQ(c.fence(1, 7).value(), 7u);
  auto put = c.call(req::Put{1, kA, {1}, 5});
  ASSERT_TRUE(put.has_value());
  ASSERT_TRUE(std::holds_alternative<resp::Fenced>(*put));
  EXPECT_EQ(std::get<resp::Fenced>(*put).floor, 7u);
  EXPECT_EQ(store_->puts.load(), 0) << "a fenced put stores nothing";
  auto del = c.remove(1, kA, 6);
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().message(), "fenced: writer epoch below the PG floor 7");

  EXPECT_EQ(c.fence(1, 9).value(), 9u);
  EXPECT_EQ(c.fence(1, 3).value(), 9u) << "floors only rise";
  // A put above the floor raises it before it is stored.
  ASSERT_TRUE(c.put(1, kA, std::vector<uint8_t>{1}, 12).has_value());
  EXPECT_EQ(store_->floor(1), 12u);
  EXPECT_EQ(c.fence(2, 0).value(), 0u) << "floors are per PG";
}

TEST_F(ServerTest, AFloorRiseWaitsForWritesAdmittedUnderTheOldFloor) {
  ASSERT_EQ(client().fence(1, 5).value(), 5u);
  std::promise<void> put_started, release_put;
  auto released = release_put.get_future().share();
  store_->during_put = [&] {
    store_->note("put started");
    put_started.set_value();
    released.wait();
    store_->note("put stored");
  };
  auto put = std::async(std::launch::async, [&] { return client().put(1, kA, std::vector<uint8_t>{1}, 5); });
  put_started.get_future().wait();
  // The fence may not overtake the admitted put. Give it a moment to try, then let
  // the put finish; the order of events tells whether it waited.
  auto fence = std::async(std::launch::async, [&] { return client().fence(1, 6); });
  fence.wait_for(std::chrono::milliseconds(200));
  release_put.set_value();
  ASSERT_TRUE(put.get().has_value());
  EXPECT_EQ(fence.get().value(), 6u);
  EXPECT_EQ(store_->event_log(), (std::vector<std::string>{"raise", "put started", "put stored", "raise"}));
}

TEST_F(ServerTest, BlobSizeLimitIsExactAndLeavesTheFloorAlone) {
  auto c = client();
  std::vector<uint8_t> big(kMaxBlob, 0x5A);
  ASSERT_TRUE(c.put(1, kA, big, 4).has_value()) << "exactly 64 MiB is accepted";
  big.push_back(0);
  auto over = c.call(req::Put{2, kB, std::move(big), 8});
  ASSERT_TRUE(over.has_value());
  ASSERT_TRUE(std::holds_alternative<resp::Err>(*over));
  EXPECT_EQ(std::get<resp::Err>(*over).text, "blob too large: 67108865 bytes");
  EXPECT_EQ(store_->floor(2), 0u) << "the refused put did not touch the floor";
  EXPECT_EQ(c.get(1, kA).value()->size(), kMaxBlob) << "the connection stays usable";
}

TEST_F(ServerTest, StoreFailuresAndFaultsBecomeErrAndTheConnectionStays) {
  auto c = client();
  store_->fail_list = true;
  auto l = c.list(1);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().kind(), WireErrorKind::Server);
  EXPECT_EQ(l.error().message(), "server: Input/output error");
  store_->throw_on_put = true;
  auto p = c.call(req::Put{1, kA, {1}, 0});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(std::get<resp::Err>(*p).text, "worker panicked: disk on fire");
  EXPECT_EQ(c.fence(1, 2).value(), 2u) << "floors still work after a fault";
}

TEST_F(ServerTest, BadFramesCloseTheConnectionWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto frame = [](std::vector<uint8_t> body) {
    auto out = prefix(static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  std::vector<Case> cases = {
      {"length one over the limit", prefix(67112961)},
      {"length 0xFFFFFFFF", prefix(0xFFFFFFFF)},
      {"variant index 6", frame({6, 0, 0, 0})},
      {"empty body", frame({})},
      {"uuid of 15 bytes", frame({1, 0, 0, 0, 1, 0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                  12, 13, 14, 15})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = raw();
    send_all(fd.get(), c.bytes);
    EXPECT_TRUE(closed_without_answer(fd.get()));
  }
  // Other connections are unaffected.
  EXPECT_EQ(client().fence(1, 1).value(), 1u);
}

TEST_F(ServerTest, AFrameOfExactlyTheLimitIsRead) {
  // A List request padded with trailing bytes to the largest frame.
  std::vector<uint8_t> bytes(4 + 67112960, 0xEE);
  const uint8_t head[] = {0x04, 0x00, 0x10, 0x00, 4, 0, 0, 0, 9, 0, 0, 0};  // 67112960 = 0x04001000
  std::copy(std::begin(head), std::end(head), bytes.begin());
  auto fd = raw();
  std::thread sender([&] { send_all(fd.get(), bytes); });
  std::vector<uint8_t> answer(4 + 12);
  size_t got = 0;
  while (got < answer.size()) {
    ssize_t n = ::recv(fd.get(), answer.data() + got, answer.size() - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  sender.join();
  EXPECT_EQ(answer, (std::vector<uint8_t>{0, 0, 0, 12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
      << "an empty List answer";
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  auto fd = raw();
  std::vector<uint8_t> bytes;
  for (uint64_t e : {5u, 3u, 8u}) {
    auto f = encode_frame(req::Fence{1, e}).bytes();
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  send_all(fd.get(), bytes);
  BlobClient reader{std::move(fd)};
  std::vector<uint64_t> floors;
  for (int i = 0; i < 3; ++i) {
    // Read each answer by sending nothing: call() would send; decode straight off the socket instead.
    std::vector<uint8_t> head(4);
    ASSERT_EQ(::recv(reader.socket(), head.data(), 4, MSG_WAITALL), 4);
    uint32_t len = (head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    std::vector<uint8_t> body(len);
    ASSERT_EQ(::recv(reader.socket(), body.data(), len, MSG_WAITALL), static_cast<ssize_t>(len));
    auto dr = decode_resp(body);
    ASSERT_TRUE(dr.has_value()) << dr.error().message();
    if (auto* e = std::get_if<resp::Err>(&*dr)) FAIL() << e->text;
    floors.push_back(std::get<resp::Epoch>(*dr).floor);
  }
  EXPECT_EQ(floors, (std::vector<uint64_t>{5, 5, 8}));
}

TEST_F(ServerTest, StopEndsIdleAndBusyConnections) {
  auto idle = client();
  auto half = raw();
  send_all(half.get(), prefix(1000));  // a frame that never completes
  finish();
  EXPECT_TRUE(closed_without_answer(idle.socket()));
  EXPECT_TRUE(closed_without_answer(half.get()));
}

// Sixteen connections that only idle take every slot of a server that has sixteen; a new
// client's List is answered all the same, in the slot of the connection that idled longest.
TEST_F(ServerTest, AFullHouseOfIdleConnectionsDoesNotKeepANewClientOut) {
  finish();
  start({.max_connections = 16});
  std::vector<BlobClient> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(client());
    ASSERT_EQ(idle.back().fence(1, 1).value(), 1u) << i;
  }
  auto late = client();
  auto listed = late.list(1);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_TRUE(closed_without_answer(idle.front().socket())) << "the longest idle connection gave its slot up";
  EXPECT_EQ(idle.back().fence(1, 2).value(), 2u) << "the others stay";
}

// Sixteen connections that each send one byte of a frame and stall hold only themselves: a new
// client's List is answered at once (the bound only keeps a broken server from hanging the
// test), and each stalled connection is served once its frame is whole.
TEST_F(ServerTest, TricklingConnectionsHoldOnlyThemselves) {
  const auto list = encode_frame(Req{req::List{1}});
  std::vector<uint8_t> bytes;
  for (const iovec& v : list.iov()) bytes.insert(bytes.end(), static_cast<const uint8_t*>(v.iov_base),
                                                 static_cast<const uint8_t*>(v.iov_base) + v.iov_len);
  std::vector<UniqueFd> trickling;
  for (int i = 0; i < 16; ++i) {
    trickling.push_back(raw());
    send_all(trickling.back().get(), {bytes[0]});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the server take them all in
  auto c = client();
  timeval limit{5, 0};
  ::setsockopt(c.socket(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto listed = c.list(1);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  for (auto& fd : trickling) {
    send_all(fd.get(), std::vector<uint8_t>(bytes.begin() + 1, bytes.end()));
    std::vector<uint8_t> head(4);
    ASSERT_EQ(::recv(fd.get(), head.data(), 4, MSG_WAITALL), 4);
  }
}

// At the connection cap, a slow sender whose request has been on its way longest gives its slot
// up to a waiting client.
TEST_F(ServerTest, AtTheCapTheSlowestSenderGivesWayToAWaitingClient) {
  finish();
  start({.max_connections = 1});
  auto slow = raw();
  send_all(slow.get(), prefix(1000));  // a frame that never completes
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = client();
  auto listed = second.list(1);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_TRUE(closed_without_answer(slow.get()));
}

// Large request bodies take their memory from the server's budget before they are read: a
// stalled large frame keeps a large Put waiting, never a small request, and the Put goes ahead
// once the stalled frame's connection is gone.
TEST_F(ServerTest, LargeBodiesWaitForTheBudgetSmallRequestsDoNot) {
  finish();
  start({.frame_budget = kMaxFrame});
  auto stalled = raw();
  send_all(stalled.get(), prefix(static_cast<uint32_t>(kMaxFrame)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto putter = client();
  std::vector<uint8_t> blob(1 << 20, 0x5c);
  auto put = std::async(std::launch::async, [&] { return putter.put(1, kA, blob, 1); });
  EXPECT_EQ(put.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "the Put waits";
  auto c = client();
  ASSERT_TRUE(c.list(1).has_value());
  EXPECT_EQ(store_->puts.load(), 0);
  stalled.reset();
  auto done = put.get();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(store_->puts.load(), 1);
}

// A connection that sends nothing, or a frame only in part, within the frame time limit is
// closed without an answer.
TEST_F(ServerTest, IdleAndTricklingConnectionsTimeOut) {
  finish();
  start({.frame_timeout = std::chrono::milliseconds(300)});
  auto silent = raw();
  auto trickle = raw();
  send_all(trickle.get(), prefix(4));
  send_all(trickle.get(), {1});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  send_all(trickle.get(), {2});
  EXPECT_TRUE(closed_without_answer(silent.get()));
  EXPECT_TRUE(closed_without_answer(trickle.get()));
  // A client that keeps to the limit is served.
  auto c = client();
  EXPECT_EQ(c.fence(3, 1).value(), 1u);
}

// A blob answer that its reader does not take whole within the frame time limit ends the
// connection and gives its memory back to the budget: with the budget held by a 64 MiB answer to a
// reader that takes none of it, or only a trickle, a newcomer's 1 MiB Put is answered once that
// limit has passed (the client's time limits only keep a broken server from hanging the test).
TEST_F(ServerTest, AnAnswerNotTakenInTimeEndsItsConnectionAndFreesItsBudget) {
  constexpr auto kTick = std::chrono::milliseconds(50);
  for (size_t per_tick : {size_t{0}, size_t{65536}}) {
    SCOPED_TRACE(per_tick == 0 ? "a reader that takes nothing" : "a reader that takes a trickle");
    finish();
    start({.frame_timeout = std::chrono::milliseconds(2000), .frame_budget = kMaxFrame});
    ASSERT_TRUE(store_->put(1, kA, std::vector<uint8_t>(kMaxBlob, 0x42)).has_value());

    // The reader's small receive buffer keeps what the kernels hold for it far below the answer.
    UniqueFd reader(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 65536;
    ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval limit{20, 0};
    ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server_->port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(reader.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const auto get = encode_frame(Req{req::Get{1, kA}});
    std::vector<uint8_t> request;
    for (const iovec& v : get.iov())
      request.insert(request.end(), static_cast<const uint8_t*>(v.iov_base),
                     static_cast<const uint8_t*>(v.iov_base) + v.iov_len);
    send_all(reader.get(), request);
    // The answer has begun to arrive: its memory is drawn from the budget.
    pollfd arrived{reader.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 20000), 1);
    // It takes `per_tick` bytes a tick until told to read the rest, then reads to the end.
    std::atomic<bool> drain = false;
    uint64_t taken = 0;
    std::thread reading([&] {
      std::vector<uint8_t> buf(1 << 20);
      while (!drain) {
        std::this_thread::sleep_for(kTick);
        if (per_tick == 0) continue;
        ssize_t n = ::recv(reader.get(), buf.data(), per_tick, MSG_DONTWAIT);
        if (n == 0) return;
        if (n > 0) taken += static_cast<uint64_t>(n);
      }
      for (;;) {
        ssize_t n = ::recv(reader.get(), buf.data(), buf.size(), 0);
        if (n <= 0) return;
        taken += static_cast<uint64_t>(n);
      }
    });

    auto newcomer = client();
    ::setsockopt(newcomer.socket(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(newcomer.socket(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto put = newcomer.put(1, kB, std::vector<uint8_t>(1 << 20, 0x17), 1);
    drain = true;
    reading.join();
    ASSERT_TRUE(put.has_value()) << put.error().message();
    EXPECT_LT(taken, 4 + kMaxBlob) << "the answer was cut off";
  }
}

TEST(BindListener, RefusesMalformedAddressesAndTakenPorts) {
  for (const char* bad : {"", "nohostport", "1.2.3.4:", "1.2.3.4:99999", "::1:80", "[::1]80", "1.2.3.4:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bind_listener(bad).has_value());
  }
  auto first = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  auto again = bind_listener("127.0.0.1:" + std::to_string(local_port(first->get())));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "io: Address already in use");
}

}  // namespace
}  // namespace kovra::obj_wire
