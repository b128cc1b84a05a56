// The replica server on a loopback port, driven by a client speaking the protocol over
// a real TCP connection.
#include "kovra/stor_node/transport/transport.h"

#include <dirent.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <cstring>
#include <mutex>
#include <thread>

#include "node_test_util.h"

namespace kovra::stor_node {
namespace {

using namespace kovra::stor_wire;
using namespace testing;

// Waits (bounded) until `done` holds; the bound only stops a broken test from hanging.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

size_t open_fds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// A server on an ephemeral loopback port, in a thread of its own, stopped through its task
// group.
class Server {
 public:
  explicit Server(std::filesystem::path store_dir, TransportOptions options = {}) : store_dir_(std::move(store_dir)) {
    auto l = bind_listener(*SocketAddr::parse("127.0.0.1:0"));
    EXPECT_TRUE(l.has_value());
    addr_ = *local_addr(l->get());
    thread_ = std::thread([this, l = std::move(*l), options]() mutable {
      result_ =
          serve_with_registry(std::move(l), store_dir_, *SocketAddr::parse("127.0.0.1:0"), registry, tasks, options);
    });
  }
  ~Server() { stop(); }
  // Stops the server and waits until serve_with_registry has returned; its result.
  NetResult<void> stop() {
    tasks.request_stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  const SocketAddr& addr() const { return addr_; }

  std::shared_ptr<ChunkRegistry> registry = std::make_shared<ChunkRegistry>();
  kovra::sync::TaskGroup tasks;

 private:
  std::filesystem::path store_dir_;
  SocketAddr addr_;
  std::thread thread_;
  NetResult<void> result_;
};

class Client {
 public:
  explicit Client(const SocketAddr& addr) {
    auto fd = connect_tcp(addr, std::chrono::milliseconds(5000));
    EXPECT_TRUE(fd.has_value());
    fd_ = std::move(*fd);
    set_io_timeouts(fd_.get(), std::chrono::milliseconds(20000));
  }
  void send(const Message& m) { ASSERT_TRUE(write_msg(fd_.get(), m)); }
  void send_raw(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  std::optional<Message> recv() {
    auto got = read_msg(fd_.get(), buffer_);
    if (!got || std::holds_alternative<EndOfStream>(*got)) return std::nullopt;
    return std::get<Message>(*got);
  }
  Message call(const Message& m) {
    send(m);
    auto r = recv();
    EXPECT_TRUE(r.has_value()) << "no reply to " << m.name();
    return r.value_or(Message());
  }
  // True once the server has closed the connection.
  bool closed() { return !recv().has_value(); }
  void close() { fd_.reset(); }

 private:
  kovra::UniqueFd fd_;
  InputBuffer buffer_;
};

std::vector<uint8_t> frame(const Message& m) { return framing::encode(m)->contiguous(); }

class TransportTest : public ::testing::Test {
 protected:
  TempDir dir_;
  kovra::Uuid volume_ = kovra::Uuid::v4();
};

TEST_F(TransportTest, WriteFlushReadOverTheWire) {
  Server server(dir_.path() / "store");
  Client c(server.addr());
  Message hello = c.call(Hello{2, kovra::Uuid::v4(), kovra::Uuid::v4()});
  ASSERT_TRUE(hello.is<HelloAck>());
  EXPECT_EQ(hello.get_if<HelloAck>()->repair_addr.octets[0], 127) << "the repair listener's bound address";
  EXPECT_NE(hello.get_if<HelloAck>()->repair_addr.port, 0);
  Message opened = c.call(open_req(volume_, 0, 1, 1));
  ASSERT_TRUE(opened.is<ChunkOpened>()) << opened.debug_string();
  SessionId sid = opened.get_if<ChunkOpened>()->session;
  auto bytes = pattern(64, 3);  // 256 KiB: more than one receive
  EXPECT_EQ(c.call(make_write(sid, 1, 1000, bytes)), Message(WriteAck{sid, JobId{1}, {}}));
  EXPECT_EQ(c.call(kovra::stor_wire::Flush{sid, JobId{2}, {JobId{1}}, 1, 1, 1, std::nullopt, std::nullopt}),
            Message(FlushAck{sid, JobId{2}, {}}));
  Message back = c.call(Read{sid, JobId{3}, {JobId{2}}, 1000, 64});
  const auto* ack = back.get_if<ReadAck>();
  ASSERT_TRUE(ack && ack->result) << back.debug_string();
  EXPECT_EQ(ack->data, Bytes::copy_of(bytes));
  struct stat st{};
  ASSERT_EQ(::stat((dir_.path() / "store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a store directory the server creates is private";
}

TEST_F(TransportTest, PipelinedAndSplitFramesAnswerInOrder) {
  Server server(dir_.path());
  Client c(server.addr());
  // Three requests in one send, then one request trickled byte by byte.
  std::vector<uint8_t> burst;
  for (uint64_t req = 1; req <= 3; ++req) {
    auto f = frame(open_req(volume_, static_cast<uint32_t>(req), 1, 1, req));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  c.send_raw(burst);
  for (uint64_t req = 1; req <= 3; ++req) {
    auto r = c.recv();
    ASSERT_TRUE(r && r->is<ChunkOpened>());
    EXPECT_EQ(r->get_if<ChunkOpened>()->req, req);
    EXPECT_EQ(r->get_if<ChunkOpened>()->session.value, req - 1);
  }
  for (uint8_t b : frame(Ping{})) c.send_raw({b});
  EXPECT_EQ(c.recv(), Message(Pong{}));
  // A request that gets no reply leaves the connection going.
  c.send(Pong{});
  EXPECT_EQ(c.call(Ping{}), Message(Pong{}));
}

// Replies go out at once while nothing is on its way to the peer, and through the ring
// otherwise: replies far larger than a peer that reads nothing yet lets the socket take, and the
// small ones queued behind them, all arrive whole and in order.
TEST_F(TransportTest, RepliesTheSocketTakesOnlyInPartArriveWholeAndInOrder) {
  Server server(dir_.path());
  auto fd = connect_tcp(server.addr(), std::chrono::milliseconds(5000));
  ASSERT_TRUE(fd) << fd.error().message();
  int small = 65536;  // far less than a reply
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  set_io_timeouts(fd->get(), std::chrono::milliseconds(20000));
  InputBuffer in;
  auto next = [&]() -> Message {
    auto got = read_msg(fd->get(), in);
    EXPECT_TRUE(got && std::holds_alternative<Message>(*got));
    return got && std::holds_alternative<Message>(*got) ? std::get<Message>(*got) : Message();
  };
  ASSERT_TRUE(write_msg(fd->get(), open_req(volume_, 0, 1, 1)));
  SessionId sid = next().get_if<ChunkOpened>()->session;
  const auto bytes = pattern(300, 1);
  ASSERT_TRUE(write_msg(fd->get(), make_write(sid, 1, 0, bytes)));
  ASSERT_TRUE(next().get_if<WriteAck>()->result);
  struct Case {
    uint64_t start;
    uint32_t count;
  } cases[] = {{0, 256}, {5, 1}, {10, 290}, {299, 1}, {0, 300}};
  uint64_t job = 2;
  for (const Case& c : cases) ASSERT_TRUE(write_msg(fd->get(), Read{sid, JobId{job++}, {}, c.start, c.count}));
  ASSERT_TRUE(write_msg(fd->get(), Ping{}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server fills the socket meanwhile
  job = 2;
  for (const Case& c : cases) {
    Message m = next();
    const auto* ack = m.get_if<ReadAck>();
    ASSERT_TRUE(ack && ack->result) << m.debug_string();
    EXPECT_EQ(ack->job.value, job++);
    EXPECT_EQ(ack->data, Bytes::copy_of(std::span(bytes).subspan(c.start * kBlockSize, c.count * kBlockSize)))
        << "read of " << c.count << " blocks at " << c.start;
  }
  EXPECT_EQ(next(), Message(Pong{}));
}

// Requests sent back to back in several pieces, so that writes are on their way to the disk
// while later requests arrive and later batches start: every request is answered once, in
// order, exactly as if the requests had been handled one at a time.
TEST_F(TransportTest, WritesOnTheirWayAnswerEveryRequestOnceInOrder) {
  Server server(dir_.path());
  auto bad_hash = [](Write w) {
    w.ctxs[0].hash ^= 1;
    return w;
  };
  const auto a = pattern(1, 11), b = pattern(1, 12), c = pattern(1, 13), two = pattern(2, 14);
  struct Case {
    const char* name;
    // `sid` and `other` are sessions of two chunks.
    std::function<std::vector<Message>(SessionId sid, SessionId other)> requests;
    std::function<std::vector<Message>(SessionId sid, SessionId other)> replies;  // a ReadAck's data is checked too
  };
  auto ok = [](SessionId sid, uint64_t job) { return Message(WriteAck{sid, JobId{job}, {}}); };
  std::vector<Case> cases = {
      {"writes then a flush naming them",
       [&](SessionId sid, SessionId) {
         std::vector<Message> m;
         std::vector<JobId> all;
         for (uint64_t j = 1; j <= 24; ++j) {
           m.emplace_back(make_write(sid, j, j * 40, pattern(2, static_cast<uint8_t>(j))));
           all.push_back(JobId{j});
         }
         m.emplace_back(kovra::stor_wire::Flush{sid, JobId{25}, all, 1, 1, 1, std::nullopt, std::nullopt});
         m.emplace_back(Read{sid, JobId{26}, {JobId{25}}, 24 * 40, 2});
         return m;
       },
       [&](SessionId sid, SessionId) {
         std::vector<Message> m;
         for (uint64_t j = 1; j <= 24; ++j) m.push_back(ok(sid, j));
         m.emplace_back(FlushAck{sid, JobId{25}, {}});
         m.emplace_back(ReadAck{sid, JobId{26}, std::vector<ReadCtx>(2, ReadCtx::empty()), Bytes::copy_of(pattern(2, 24))});
         return m;
       }},
      {"a write naming a write on its way, and one over the same block",
       [&](SessionId sid, SessionId) {
         return std::vector<Message>{make_write(sid, 1, 0, a), make_write(sid, 2, 0, b, {JobId{1}}),
                                     make_write(sid, 3, 0, c), Read{sid, JobId{4}, {JobId{2}, JobId{3}}, 0, 1}};
       },
       [&](SessionId sid, SessionId) {
         return std::vector<Message>{ok(sid, 1), ok(sid, 2), ok(sid, 3),
                                     ReadAck{sid, JobId{4}, std::vector<ReadCtx>(1), Bytes::copy_of(c)}};
       }},
      {"a read of blocks being written",
       [&](SessionId sid, SessionId) {
         return std::vector<Message>{make_write(sid, 1, 8, two), make_write(sid, 2, 500, a),
                                     Read{sid, JobId{3}, {}, 8, 2}};
       },
       [&](SessionId sid, SessionId) {
         return std::vector<Message>{ok(sid, 1), ok(sid, 2),
                                     ReadAck{sid, JobId{3}, std::vector<ReadCtx>(2), Bytes::copy_of(two)}};
       }},
      {"failing writes in the middle",
       [&](SessionId sid, SessionId) {
         return std::vector<Message>{make_write(sid, 1, 0, a), bad_hash(make_write(sid, 2, 16, b)),
                                     make_write(sid, 3, 32, c), make_write(sid, 4, 48, a, {JobId{2}}),
                                     make_write(sid, 7, kChunkBlocks - 1, two),  // refused by the store
                                     make_write(sid, 8, 64, b),
                                     Barrier{sid, JobId{5}, {JobId{1}, JobId{3}, JobId{8}}},
                                     kovra::stor_wire::Flush{sid, JobId{6}, {JobId{4}}, 1, 1, 1, std::nullopt, std::nullopt}};
       },
       [&](SessionId sid, SessionId) {
         return std::vector<Message>{
             ok(sid, 1),
             WriteAck{sid, JobId{2},
                      std::unexpected(WireError::corruption(
                          "block 0 failed the end-to-end wire hash (in-transit corruption)"))},
             ok(sid, 3), WriteAck{sid, JobId{4}, std::unexpected(WireError::dep_gated(JobId{2}))},
             WriteAck{sid, JobId{7},
                      std::unexpected(WireError::bad_request(fmt::format(
                          "block range [{}, {}) exceeds chunk block count {}", kChunkBlocks - 1, kChunkBlocks + 1,
                          kChunkBlocks)))},
             ok(sid, 8), BarrierAck{sid, JobId{5}, {}},
             FlushAck{sid, JobId{6}, std::unexpected(WireError::dep_gated(JobId{4}))}};
       }},
      {"writes to two chunks in turn",
       [&](SessionId sid, SessionId other) {
         return std::vector<Message>{make_write(sid, 1, 0, a), make_write(other, 1, 0, b), make_write(sid, 2, 1, c),
                                     make_write(other, 2, 1, a), Read{sid, JobId{3}, {}, 0, 2},
                                     Read{other, JobId{3}, {}, 0, 2}};
       },
       [&](SessionId sid, SessionId other) {
         std::vector<uint8_t> ac = a, ba = b;
         ac.insert(ac.end(), c.begin(), c.end());
         ba.insert(ba.end(), a.begin(), a.end());
         return std::vector<Message>{ok(sid, 1), ok(other, 1), ok(sid, 2), ok(other, 2),
                                     ReadAck{sid, JobId{3}, std::vector<ReadCtx>(2), Bytes::copy_of(ac)},
                                     ReadAck{other, JobId{3}, std::vector<ReadCtx>(2), Bytes::copy_of(ba)}};
       }},
      {"other requests between writes",
       [&](SessionId sid, SessionId) {
         return std::vector<Message>{make_write(sid, 1, 0, a), Ping{}, make_write(sid, 2, 1, b), Pong{},
                                     make_write(sid, 3, 2, c)};
       },
       [&](SessionId sid, SessionId) { return std::vector<Message>{ok(sid, 1), Pong{}, ok(sid, 2), ok(sid, 3)}; }},
  };
  uint32_t chunk = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client client(server.addr());
    Message opened = client.call(open_req(volume_, chunk++, 1, 1));
    ASSERT_TRUE(opened.is<ChunkOpened>()) << opened.debug_string();
    const SessionId sid = opened.get_if<ChunkOpened>()->session;
    Message opened_other = client.call(open_req(volume_, chunk++, 1, 1));
    ASSERT_TRUE(opened_other.is<ChunkOpened>()) << opened_other.debug_string();
    const SessionId other = opened_other.get_if<ChunkOpened>()->session;
    // Sent in pieces of three frames, without waiting for any reply.
    const auto requests = tc.requests(sid, other);
    for (size_t i = 0; i < requests.size(); i += 3) {
      std::vector<uint8_t> piece;
      for (size_t k = i; k < std::min(i + 3, requests.size()); ++k) {
        auto f = frame(requests[k]);
        piece.insert(piece.end(), f.begin(), f.end());
      }
      client.send_raw(piece);
    }
    for (const Message& want : tc.replies(sid, other)) {
      auto got = client.recv();
      ASSERT_TRUE(got.has_value()) << "no reply where " << want.debug_string() << " was due";
      if (const auto* read = want.get_if<ReadAck>()) {
        const auto* ack = got->get_if<ReadAck>();
        ASSERT_NE(ack, nullptr) << got->debug_string();
        EXPECT_EQ(ack->session, read->session);
        EXPECT_EQ(ack->job, read->job);
        ASSERT_TRUE(ack->result) << got->debug_string();
        EXPECT_EQ(ack->result->size(), read->result->size());
        EXPECT_EQ(ack->data, read->data);
      } else {
        EXPECT_EQ(*got, want);
      }
    }
    // Nothing more: the next reply is that of a new request.
    EXPECT_EQ(client.call(Ping{}), Message(Pong{}));
  }
}

// More write data than a connection holds at once, sent without reading a reply: it stops
// receiving until replies have gone, and answers every write once, in order.
TEST_F(TransportTest, AFloodOfWritesIsTakenInAsRepliesGo) {
  Server server(dir_.path());
  Client client(server.addr());
  Message opened = client.call(open_req(volume_, 0, 1, 1));
  ASSERT_TRUE(opened.is<ChunkOpened>());
  const SessionId sid = opened.get_if<ChunkOpened>()->session;
  constexpr uint64_t kWrites = 24;  // 1 MiB each
  std::thread sender([&] {
    for (uint64_t j = 1; j <= kWrites; ++j) client.send(make_write(sid, j, j * 256, pattern(256, static_cast<uint8_t>(j))));
  });
  for (uint64_t j = 1; j <= kWrites; ++j) {
    auto got = client.recv();
    ASSERT_TRUE(got.has_value()) << "write " << j;
    EXPECT_EQ(*got, Message(WriteAck{sid, JobId{j}, {}}));
  }
  sender.join();
  Message back = client.call(Read{sid, JobId{100}, {}, kWrites * 256, 256});
  ASSERT_TRUE(back.is<ReadAck>());
  EXPECT_EQ(back.get_if<ReadAck>()->data, Bytes::copy_of(pattern(256, static_cast<uint8_t>(kWrites))));
}

// A peer that goes away while its writes are on their way: the connection waits for them, then
// gives back its sessions and its chunk's turn, so that a new connection works on the chunk.
TEST_F(TransportTest, APeerGoneWithWritesOnTheirWayLeavesNothingHeld) {
  Server server(dir_.path());
  auto chunk = kovra::ChunkId::of(volume_, 0);
  {
    Client c(server.addr());
    Message opened = c.call(open_req(volume_, 0, 1, 1));
    ASSERT_TRUE(opened.is<ChunkOpened>());
    const SessionId sid = opened.get_if<ChunkOpened>()->session;
    std::vector<uint8_t> burst;
    for (uint64_t j = 1; j <= 64; ++j) {
      auto f = frame(make_write(sid, j, j * 16, pattern(4, static_cast<uint8_t>(j))));
      burst.insert(burst.end(), f.begin(), f.end());
    }
    c.send_raw(burst);
  }
  EXPECT_TRUE(eventually([&] { return !server.registry->is_open(chunk); }));
  Client next(server.addr());
  Message opened = next.call(open_req(volume_, 0, 2, 1));
  ASSERT_TRUE(opened.is<ChunkOpened>()) << opened.debug_string();
  const SessionId sid = opened.get_if<ChunkOpened>()->session;
  EXPECT_EQ(next.call(make_write(sid, 1, 0, pattern(1, 1))), Message(WriteAck{sid, JobId{1}, {}}));
  EXPECT_EQ(next.call(kovra::stor_wire::Flush{sid, JobId{2}, {JobId{1}}, 1, 2, 1, std::nullopt, std::nullopt}),
            Message(FlushAck{sid, JobId{2}, {}}));
}

// A store whose first write batch stays on its way until the test lets it end; or, `in_begin`,
// whose first batch is held before it is handed back, on the connection's own thread, as a lone
// write written there at once is.
class HeldFirstBatch : public ForwardingStore {
 public:
  explicit HeldFirstBatch(std::shared_ptr<kovra::stor::ChunkStore> inner, bool in_begin = false)
      : ForwardingStore(std::move(inner)), in_begin_(in_begin) {}
  std::unique_ptr<kovra::stor::WriteBatchInFlight> begin_write_batch(std::span<kovra::stor::BatchWrite> w) override {
    // The batch is counted before its writes, so whoever sees a write begun sees its batch too.
    const int batch = begun_++;
    writes_begun_ += static_cast<int>(w.size());
    if (in_begin_ && batch == 0) {
      wait_released();
      return inner_->begin_write_batch(w);
    }
    auto inner = inner_->begin_write_batch(w);
    {
      std::lock_guard lock(mu_);
      at_once_.push_back(inner->done());
    }
    if (in_begin_ || batch > 0) return inner;
    return std::make_unique<Held>(std::move(inner), *this);
  }
  // For each batch begun (but one held in begin_write_batch), whether the store handed it back
  // finished: written on the connection's thread, since nothing had waited on the ring yet.
  std::vector<bool> at_once() {
    std::lock_guard lock(mu_);
    return at_once_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int begun() const { return begun_; }
  int writes_begun() const { return writes_begun_; }

 private:
  class Held : public kovra::stor::WriteBatchInFlight {
   public:
    Held(std::unique_ptr<kovra::stor::WriteBatchInFlight> inner, HeldFirstBatch& store)
        : inner_(std::move(inner)), store_(store) {}
    ~Held() override { finish(); }
    bool done() override {
      std::lock_guard lock(store_.mu_);
      return store_.released_ && inner_->done();
    }
    void finish() override {
      store_.wait_released();
      inner_->finish();
    }

   private:
    std::unique_ptr<kovra::stor::WriteBatchInFlight> inner_;
    HeldFirstBatch& store_;
  };

  void wait_released() {
    std::unique_lock lock(mu_);
    // The bound only stops a broken test from hanging.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; }));
  }

  const bool in_begin_;

  std::atomic<int> begun_{0};         // batches
  std::atomic<int> writes_begun_{0};  // writes in them
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<bool> at_once_;
};

// One connection served by conn_loop on one end of a socket pair, over a store whose first write
// batch is held on its way.
class HeldConnection {
 public:
  explicit HeldConnection(const std::filesystem::path& dir, bool in_begin = false) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer.reset(sv[1]);
    auto backend = kovra::stor::UringBackend::open(dir);
    EXPECT_TRUE(backend.has_value());
    kovra::stor::ConnRing ring = (*backend)->conn_ring();
    store = std::make_shared<HeldFirstBatch>(std::make_shared<kovra::stor::DirectChunkStore>(std::move(*backend)),
                                             in_begin);
    ds = std::make_unique<Downstairs>(dir, *SocketAddr::parse("127.0.0.1:1"), store, registry);
    thread = std::thread([this, fd = kovra::UniqueFd(sv[0]), ring = std::move(ring)]() mutable {
      result = conn_loop(std::move(fd), *ds, std::move(ring));
      ended = true;
    });
  }
  ~HeldConnection() {
    store->release();
    peer.reset();
    if (thread.joinable()) thread.join();
  }
  void send(const Message& m) { ASSERT_TRUE(write_msg(peer.get(), m)); }
  std::optional<Message> recv() {
    auto got = read_msg(peer.get(), in);
    if (!got || std::holds_alternative<EndOfStream>(*got)) return std::nullopt;
    return std::get<Message>(*got);
  }
  // Opens chunk 0 of `volume` and sends job 1, a write of block 0, which the store holds on its
  // way; returns the session.
  SessionId open_and_hold_a_write(const kovra::Uuid& volume) {
    set_io_timeouts(peer.get(), std::chrono::milliseconds(20000));
    send(open_req(volume, 0, 1, 1));
    auto opened = recv();
    EXPECT_TRUE(opened && opened->is<ChunkOpened>());
    if (!opened || !opened->is<ChunkOpened>()) return SessionId{};
    const SessionId sid = opened->get_if<ChunkOpened>()->session;
    send(make_write(sid, 1, 0, pattern(1, 1)));
    EXPECT_TRUE(eventually([&] { return store->begun() == 1; }));
    return sid;
  }
  // Whether a reply is waiting to be read now.
  bool reply_waiting() {
    char byte;
    return ::recv(peer.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  std::shared_ptr<ChunkRegistry> registry = std::make_shared<ChunkRegistry>();
  std::shared_ptr<HeldFirstBatch> store;
  std::unique_ptr<Downstairs> ds;
  kovra::UniqueFd peer;
  InputBuffer in;
  std::thread thread;
  std::atomic<bool> ended{false};
  kovra::stor::IoResult<void> result;
};

// While a batch of writes is on its way, the connection takes in the writes that follow and
// starts them, and holds their replies behind the first batch's.
TEST_F(TransportTest, WritesAfterABatchOnItsWayStartWithoutWaitingForIt) {
  HeldConnection conn(dir_.path());
  const SessionId sid = conn.open_and_hold_a_write(volume_);
  conn.send(make_write(sid, 2, 100, pattern(1, 2)));
  conn.send(make_write(sid, 3, 200, pattern(1, 3)));
  EXPECT_TRUE(eventually([&] { return conn.store->writes_begun() == 3; })) << "later writes wait for the first batch";
  EXPECT_GE(conn.store->begun(), 2);
  EXPECT_FALSE(conn.reply_waiting()) << "a reply overtook the first write's";
  conn.store->release();
  // The connection notices the first batch's end at its next wake-up at the latest.
  conn.send(Ping{});
  for (uint64_t job = 1; job <= 3; ++job) EXPECT_EQ(conn.recv(), Message(WriteAck{sid, JobId{job}, {}}));
  EXPECT_EQ(conn.recv(), Message(Pong{}));
}

// A lone write is written on the connection's own thread. Requests that arrive meanwhile wait
// in the socket and start only after it, a write over the same block included; every request
// is answered once, in order, and the last write of a block is what a read finds.
TEST_F(TransportTest, RequestsArrivingWhileALoneWriteIsWrittenFollowItInOrder) {
  HeldConnection conn(dir_.path(), /*in_begin=*/true);
  const SessionId sid = conn.open_and_hold_a_write(volume_);
  const auto second = pattern(1, 2), third = pattern(1, 3);
  conn.send(make_write(sid, 2, 100, second));
  conn.send(make_write(sid, 3, 0, third));  // the block the lone write is writing
  conn.send(Ping{});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(conn.store->writes_begun(), 1) << "a write started while the lone write was being written";
  EXPECT_FALSE(conn.reply_waiting());
  conn.store->release();
  for (uint64_t job = 1; job <= 3; ++job) EXPECT_EQ(conn.recv(), Message(WriteAck{sid, JobId{job}, {}}));
  EXPECT_EQ(conn.recv(), Message(Pong{}));
  conn.send(kovra::stor_wire::Flush{sid, JobId{4}, {JobId{1}, JobId{2}, JobId{3}}, 1, 1, 1, std::nullopt, std::nullopt});
  EXPECT_EQ(conn.recv(), Message(FlushAck{sid, JobId{4}, {}}));
  for (auto [block, want] : {std::pair{uint64_t{0}, &third}, std::pair{uint64_t{100}, &second}}) {
    conn.send(Read{sid, JobId{5 + block}, {JobId{4}}, block, 1});
    auto back = conn.recv();
    ASSERT_TRUE(back && back->is<ReadAck>()) << (back ? back->debug_string() : "no reply");
    ASSERT_TRUE(back->get_if<ReadAck>()->result);
    EXPECT_EQ(back->get_if<ReadAck>()->data, Bytes::copy_of(*want)) << "block " << block;
  }
  EXPECT_FALSE(conn.reply_waiting()) << "a request was answered twice";
}

// A peer that waits for each answer has its writes written on the connection's thread once it
// has shown that it does (a few single writes in a row, each finding the connection idle); a
// burst of writes stops that until the peer shows it again, so that writes arriving together
// start together.
TEST_F(TransportTest, OnlyAPeerWaitingForEachAnswerHasItsWritesWrittenOnTheConnectionsThread) {
  HeldConnection conn(dir_.path());
  conn.store->release();  // nothing held: the store only records
  set_io_timeouts(conn.peer.get(), std::chrono::milliseconds(20000));
  conn.send(open_req(volume_, 0, 1, 1));
  auto opened = conn.recv();
  ASSERT_TRUE(opened && opened->is<ChunkOpened>());
  const SessionId sid = opened->get_if<ChunkOpened>()->session;
  uint64_t job = 0;
  auto one_by_one = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ++job;
      conn.send(make_write(sid, job, job * 100, pattern(1, static_cast<uint8_t>(job))));
      EXPECT_EQ(conn.recv(), Message(WriteAck{sid, JobId{job}, {}}));
    }
  };
  one_by_one(6);
  const std::vector<bool> waiting{false, false, false, true, true, true};
  EXPECT_EQ(conn.store->at_once(), waiting);
  std::vector<uint8_t> burst;
  const uint64_t first = job + 1;
  for (int i = 0; i < 16; ++i) {
    ++job;
    auto f = frame(make_write(sid, job, job * 100, pattern(1, static_cast<uint8_t>(job))));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_EQ(::send(conn.peer.get(), burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
  for (uint64_t j = first; j <= job; ++j) EXPECT_EQ(conn.recv(), Message(WriteAck{sid, JobId{j}, {}}));
  const size_t burst_batches = conn.store->at_once().size() - waiting.size();
  one_by_one(4);
  auto seen = conn.store->at_once();
  ASSERT_EQ(seen.size(), waiting.size() + burst_batches + 4);
  for (size_t k = waiting.size(); k < waiting.size() + burst_batches; ++k)
    EXPECT_FALSE(seen[k]) << "a write of the burst was written on the connection's thread";
  EXPECT_EQ(std::vector<bool>(seen.end() - 4, seen.end()), std::vector<bool>(waiting.begin(), waiting.begin() + 4))
      << "after the burst";
  conn.send(kovra::stor_wire::Flush{sid, JobId{job + 1}, {}, 1, 1, 1, std::nullopt, std::nullopt});
  EXPECT_EQ(conn.recv(), Message(FlushAck{sid, JobId{job + 1}, {}}));
  for (uint64_t j : {uint64_t{1}, uint64_t{6}, first, job}) {
    conn.send(Read{sid, JobId{job + 1 + j}, {}, j * 100, 1});
    auto back = conn.recv();
    ASSERT_TRUE(back && back->is<ReadAck>() && back->get_if<ReadAck>()->result);
    EXPECT_EQ(back->get_if<ReadAck>()->data, Bytes::copy_of(pattern(1, static_cast<uint8_t>(j)))) << "job " << j;
  }
}

// A peer that goes away while a batch is on its way: the connection ends only once the batch
// has, and then gives back its sessions.
TEST_F(TransportTest, APeerGoneMidBatchEndsTheConnectionOnlyAfterTheBatch) {
  HeldConnection conn(dir_.path());
  (void)conn.open_and_hold_a_write(volume_);
  conn.peer.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(conn.ended) << "the connection ended with a batch still on its way";
  EXPECT_EQ(conn.registry->open_count(kovra::ChunkId::of(volume_, 0)), 1u);
  conn.store->release();
  ASSERT_TRUE(eventually([&] { return conn.ended.load(); }));
  conn.thread.join();
  EXPECT_TRUE(conn.result);
  EXPECT_FALSE(conn.registry->is_open(kovra::ChunkId::of(volume_, 0)));
}

TEST_F(TransportTest, DroppedConnectionReleasesItsSessions) {
  Server server(dir_.path());
  auto chunk = kovra::ChunkId::of(volume_, 0);
  Client keeper(server.addr());
  ASSERT_TRUE(keeper.call(open_req(volume_, 0, 1, 1)).is<ChunkOpened>());
  {
    Client c(server.addr());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.call(open_req(volume_, 0, 1, 1)).is<ChunkOpened>());
    SessionId sid{0};
    ASSERT_TRUE(c.call(make_write(sid, 1, 0, pattern(1, 1))).get_if<WriteAck>()->result);
    EXPECT_EQ(server.registry->open_count(chunk), 4u);
    // A write sent right before the drop: its reply is never read.
    c.send(make_write(sid, 2, 1, pattern(4, 2)));
  }
  EXPECT_TRUE(eventually([&] { return server.registry->open_count(chunk) == 1; }));
  EXPECT_EQ(keeper.call(Ping{}), Message(Pong{}));
}

TEST_F(TransportTest, UndecodableFrameClosesOnlyThatConnection) {
  Server server(dir_.path());
  auto chunk = kovra::ChunkId::of(volume_, 0);
  Client good(server.addr());
  Client bad(server.addr());
  ASSERT_TRUE(bad.call(open_req(volume_, 0, 1, 1)).is<ChunkOpened>());
  std::vector<uint8_t> junk = {8, 0, 0, 0, 4, 0, 0, 0, 99, 0, 0, 0};  // variant 99
  bad.send_raw(junk);
  EXPECT_TRUE(bad.closed());
  EXPECT_TRUE(eventually([&] { return !server.registry->is_open(chunk); }));
  Client oversized(server.addr());
  oversized.send_raw({0x01, 0x00, 0x40, 0x06});  // T = 104857601
  EXPECT_TRUE(oversized.closed());
  EXPECT_EQ(good.call(Ping{}), Message(Pong{}));
}

TEST_F(TransportTest, PeerResettingMidReplyLeavesTheServerAlive) {
  // The default disposition: a send that raised SIGPIPE would end this process.
  auto previous = ::signal(SIGPIPE, SIG_DFL);
  Server server(dir_.path());
  auto chunk_bytes = pattern(256, 4);  // 1 MiB
  for (int round = 0; round < 3; ++round) {
    auto fd = connect_tcp(server.addr(), std::chrono::milliseconds(5000));
    ASSERT_TRUE(fd) << fd.error().message();
    int small = 4096;
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    InputBuffer in;
    ASSERT_TRUE(write_msg(fd->get(), open_req(volume_, 0, 1, 1)));
    auto opened = read_msg(fd->get(), in);
    ASSERT_TRUE(opened && std::holds_alternative<Message>(*opened));
    SessionId sid = std::get<Message>(*opened).get_if<ChunkOpened>()->session;
    ASSERT_TRUE(write_msg(fd->get(), make_write(sid, 1, 0, chunk_bytes)));
    // 32 MiB of read replies queued behind a receiver that reads none of them.
    for (uint64_t job = 2; job < 34; ++job) ASSERT_TRUE(write_msg(fd->get(), Read{sid, JobId{job}, {}, 0, 256}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A FIN first puts the server's side in CLOSE_WAIT, where the reset that follows turns its
    // next send into EPIPE (the case that raises SIGPIPE) rather than ECONNRESET.
    ::shutdown(fd->get(), SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    linger reset{1, 0};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    fd->reset();  // RST while the server is still sending
  }
  Client c(server.addr());
  EXPECT_EQ(c.call(Ping{}), Message(Pong{}));
  EXPECT_TRUE(eventually([&] { return !server.registry->is_open(kovra::ChunkId::of(volume_, 0)); }));
  ::signal(SIGPIPE, previous);
}

TEST_F(TransportTest, SecondServerOnTheSameStoreFailsAtTheLock) {
  Server first(dir_.path());
  Client c(first.addr());
  ASSERT_EQ(c.call(Ping{}), Message(Pong{})) << "the first server holds the lock once it serves";
  auto l = bind_listener(*SocketAddr::parse("127.0.0.1:0"));
  ASSERT_TRUE(l);
  kovra::sync::TaskGroup tasks;
  auto second = serve_with_registry(std::move(*l), dir_.path(), *SocketAddr::parse("127.0.0.1:0"),
                                    std::make_shared<ChunkRegistry>(), tasks);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), NetErrorKind::Os);
  EXPECT_EQ(second.error().os_errno(), EADDRINUSE);
  EXPECT_EQ(second.error().message(),
            "another kovra-stor-noded already holds the store lock at " + (dir_.path() / ".noded.lock").string());
  EXPECT_EQ(c.call(Ping{}), Message(Pong{}));
}

TEST_F(TransportTest, StopEndsEveryConnectionJoinsEveryTaskAndOnlyThenReleasesTheLock) {
  Server server(dir_.path());
  auto chunk = kovra::ChunkId::of(volume_, 0);
  Client idle(server.addr());
  Client busy(server.addr());
  Message hello = idle.call(Hello{2, kovra::Uuid::v4(), kovra::Uuid::v4()});
  ASSERT_TRUE(hello.is<HelloAck>());
  ASSERT_TRUE(busy.call(open_req(volume_, 0, 1, 1)).is<ChunkOpened>());
  // A repair connection, served by a task of the same group.
  auto repair = RepairConn::connect(hello.get_if<HelloAck>()->repair_addr);
  ASSERT_TRUE(repair) << repair.error();
  // An answer (the chunk holds nothing yet): the repair connection is being served.
  auto answered = repair->pull(chunk, 0);
  ASSERT_TRUE(answered || answered.error().message().starts_with("repair source error")) << answered.error();
  // A task of the caller's own in the group: it is joined before the lock goes.
  std::atomic<bool> caller_task_ended = false;
  bool lock_free_at_caller_end = true;
  ASSERT_TRUE(server.tasks.spawn("caller", [&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    kovra::UniqueFd probe(::open((dir_.path() / ".noded.lock").c_str(), O_WRONLY | O_CLOEXEC));
    lock_free_at_caller_end = ::flock(probe.get(), LOCK_EX | LOCK_NB) == 0;
    caller_task_ended = true;
  }));

  EXPECT_TRUE(server.stop()) << "a stop is no failure";
  EXPECT_TRUE(caller_task_ended);
  EXPECT_FALSE(lock_free_at_caller_end) << "the lock is still held while the group's tasks end";
  EXPECT_EQ(server.tasks.threads_held(), 0u);
  EXPECT_TRUE(idle.closed());
  EXPECT_TRUE(busy.closed());
  auto after = repair->pull(chunk, 0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "repair source closed without a reply");
  EXPECT_EQ(server.registry->open_count(chunk), 0u) << "the sessions were released";
  // The lock is free again: a new server takes the store.
  Server next(dir_.path());
  Client c(next.addr());
  EXPECT_EQ(c.call(Ping{}), Message(Pong{}));
}

TEST_F(TransportTest, RapidConnectsLeaveTheServerServingWithAFlatFdCount) {
  Server server(dir_.path());
  {
    Client warm(server.addr());
    ASSERT_EQ(warm.call(Ping{}), Message(Pong{}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  size_t baseline = open_fds();
  for (int i = 0; i < 2000; ++i) {
    auto fd = connect_tcp(server.addr(), std::chrono::milliseconds(5000));
    ASSERT_TRUE(fd) << i << ": " << fd.error().message();
    if (i % 2 == 0) {
      auto f = frame(Ping{});
      ::send(fd->get(), f.data(), f.size(), MSG_NOSIGNAL);
    }
  }
  Client c(server.addr());
  EXPECT_EQ(c.call(Ping{}), Message(Pong{}));
  c.close();
  EXPECT_TRUE(eventually([&] { return open_fds() <= baseline; })) << open_fds() << " open, " << baseline << " before";
}

// A full listener makes room by ending the oldest connection that never sent a whole request,
// else the one idle longest that holds no open chunk; a connection with an open chunk keeps its
// slot, and with nothing to end the newcomer is refused.
TEST_F(TransportTest, AFullListenerEndsASilentOrIdleConnectionOrRefuses) {
  Server server(dir_.path(), TransportOptions{.max_connections = 2, .evict_after = std::chrono::milliseconds(0)});
  Client worker(server.addr());
  ASSERT_TRUE(worker.call(open_req(volume_, 0, 1, 1)).is<ChunkOpened>());
  Client silent(server.addr());
  // A half-sent frame is no request yet.
  auto half = frame(Ping{});
  half.pop_back();
  silent.send_raw(half);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the server accept it first
  Client greeted(server.addr());
  EXPECT_EQ(greeted.call(Ping{}), Message(Pong{}));
  EXPECT_TRUE(silent.closed());
  EXPECT_EQ(worker.call(Ping{}), Message(Pong{}));

  // The greeted connection holds no chunk: it gives way to the next one.
  Client second(server.addr());
  ASSERT_TRUE(second.call(open_req(volume_, 1, 1, 1)).is<ChunkOpened>());
  EXPECT_TRUE(greeted.closed());

  // Both slots now hold connections with an open chunk: the next one is refused, the others go on.
  Client refused(server.addr());
  EXPECT_TRUE(refused.closed());
  EXPECT_EQ(worker.call(Ping{}), Message(Pong{}));
  EXPECT_EQ(second.call(Ping{}), Message(Pong{}));
  worker.close();
  EXPECT_TRUE(eventually([&] {
    Client late(server.addr());
    late.send(Ping{});
    return late.recv().has_value();
  }));
}

// Runs the calling thread, and every thread it starts from now on, on the one CPU it is on, until
// the end of the scope. On one CPU a reply wakes its reader, which then runs before the thread
// that sent the reply goes on.
class OnOneCpu {
 public:
  OnOneCpu() {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  }
  ~OnOneCpu() { ::sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_{};
};

// A connection's slot takes note of a request before its reply can leave: a newcomer that arrives
// just after a connection was answered ChunkOpened finds it holding a chunk and is refused, be the
// open its first request or one after a ping it had been idle since. Everything runs on one CPU,
// where the client and the newcomer's accept run as soon as the reply has left.
TEST_F(TransportTest, AConnectionJustAnsweredChunkOpenedKeepsItsSlot) {
  OnOneCpu pinned;
  for (bool pinged_first : {false, true}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", pinged_first ? "open after a ping" : "open first", round));
      Server server(dir_.path() / fmt::format("{}-{}", pinged_first, round),
                    TransportOptions{.max_connections = 1, .evict_after = std::chrono::milliseconds(0)});
      Client first(server.addr());
      if (pinged_first) {
        ASSERT_EQ(first.call(Ping{}), Message(Pong{}));
      }
      ASSERT_TRUE(first.call(open_req(volume_, 0, 1, 1)).is<ChunkOpened>());
      Client newcomer(server.addr());
      ASSERT_EQ(first.call(Ping{}), Message(Pong{})) << "ended after it was answered";
      EXPECT_TRUE(newcomer.closed());
    }
  }
}

// Greeted connections that went quiet without opening a chunk hold every slot of a listener with
// the default limits: a client with work still gets in, in the slot of the one idle longest, and
// opens a chunk, writes and flushes.
TEST_F(TransportTest, IdleGreetedConnectionsGiveWayToAClientWithWork) {
  Server server(dir_.path());
  const size_t slots = TransportOptions{}.max_connections;
  std::vector<std::unique_ptr<Client>> idle;
  for (size_t i = 0; i < slots; ++i) {
    idle.push_back(std::make_unique<Client>(server.addr()));
    ASSERT_EQ(idle.back()->call(Ping{}), Message(Pong{})) << i;
  }
  Client agent(server.addr());
  ASSERT_EQ(agent.call(Ping{}), Message(Pong{}));
  auto opened = agent.call(open_req(volume_, 0, 1, 1));
  ASSERT_TRUE(opened.is<ChunkOpened>()) << opened.debug_string();
  SessionId sid = opened.get_if<ChunkOpened>()->session;
  auto written = agent.call(make_write(sid, 1, 0, pattern(1, 7)));
  ASSERT_TRUE(written.is<WriteAck>() && written.get_if<WriteAck>()->result) << written.debug_string();
  auto flushed = agent.call(kovra::stor_wire::Flush{sid, JobId{2}, {JobId{1}}, 1, 1, 1, std::nullopt, std::nullopt});
  ASSERT_TRUE(flushed.is<FlushAck>() && flushed.get_if<FlushAck>()->result) << flushed.debug_string();
  EXPECT_TRUE(idle.front()->closed()) << "the connection idle longest gave its slot up";
  EXPECT_EQ(idle.back()->call(Ping{}), Message(Pong{})) << "the others stay";
}

}  // namespace
}  // namespace kovra::stor_node
