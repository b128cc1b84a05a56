// The blob service end to end: the disk store served on a loopback port, spoken to
// by a protocol client and by raw bytes.
#include "kovra/stor_node/blobstore/blob_service.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include "kovra/base/fs.h"
#include "kovra/obj_wire/client.h"

namespace kovra::stor_node::blobstore {
namespace {

namespace fs = std::filesystem;
using obj_wire::BlobClient;
using obj_wire::WireErrorKind;

// A fixed id makes the blob's file path predictable: the bit-rot test below finds it under `ab/`,
// the id's first two hex digits, with the dashes dropped from the name.
const Uuid kBlob = Uuid::parse("ab5f0c3e-1d2a-4b7c-9e8f-001122334455").value();

class BlobServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keep tests that run at the same time out of each other's stores.
    dir_ = fs::temp_directory_path() / ("kovra-blobsvc-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    start();
  }
  void TearDown() override {
    stop();
    fs::remove_all(dir_);
  }

  // Opens the same store directory at each call, so `stop()` then `start()` is a restart over kept
  // data. Port 0 lets the kernel choose, so the port may differ afterwards and clients must
  // connect anew.
  void start() {
    auto svc = BlobService::open(dir_ / "store", "127.0.0.1:0");
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    service_ = std::move(*svc);
    served_ = std::async(std::launch::async, [s = service_.get()] { return s->serve(); });
  }
  // The order matters: `serve()` runs on a raw pointer to the service, so it is told to stop, then
  // waited for through the future, and only then is the service destroyed. The null check lets
  // TearDown follow a failed start.
  void stop() {
    if (!service_) return;
    service_->stop();
    auto outcome = served_.get();
    EXPECT_TRUE(outcome.has_value()) << "a stopped service ends cleanly";
    service_.reset();
  }
  BlobClient client() {
    auto c = BlobClient::connect("127.0.0.1:" + std::to_string(service_->port()));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return std::move(*c);
  }

  fs::path dir_;
  std::unique_ptr<BlobService> service_;
  std::future<BlobServiceResult<void>> served_;
};

TEST_F(BlobServiceTest, BlobsAndFloorsSurviveARestart) {
  std::vector<uint8_t> data(300000);
  // 251 shares no factor with a power of two, so shifted blocks show up: byte 0 is 0, while byte
  // 4096 is 80.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
  {
    auto c = client();
    ASSERT_TRUE(c.put(12, kBlob, data, 3).has_value());
    ASSERT_EQ(c.fence(12, 8).value(), 8u);
  }
  stop();
  start();
  auto c = client();
  EXPECT_EQ(c.get(12, kBlob).value(), data);
  // Asking for floor 0 cannot raise anything, so the answer is the stored floor, 8.
  EXPECT_EQ(c.fence(12, 0).value(), 8u);
  // Epoch 7 is just below the floor 8, and the new id rules out a refusal for differing bytes.
  auto late = c.put(12, Uuid::v4(), data, 7);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), WireErrorKind::Fenced);
  EXPECT_EQ(late.error().message(), "fenced: writer epoch below the PG floor 8");
  auto del = c.remove(12, kBlob, 2);
  ASSERT_FALSE(del.has_value()) << "a fenced delete removes nothing";
  EXPECT_EQ(c.get(12, kBlob).value(), data);
}

TEST_F(BlobServiceTest, StoreErrorsTravelAsServerErrors) {
  auto c = client();
  std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(c.put(1, kBlob, data, 0).has_value());
  auto other = c.put(1, kBlob, std::vector<uint8_t>{9}, 0);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "server: blob is immutable — differing bytes for an existing blob id");

  // Flip one payload bit on disk: get fails with the bit-rot text, stat still answers.
  fs::path file = dir_ / "store/blobs/pg-1/ab/ab5f0c3e1d2a4b7c9e8f001122334455.blob";
  std::string raw = kovra::read_file(file).value();
  raw[20 + 3] ^= 0x01;
  // The temporary stream is closed at the end of this statement, so the changed bytes are in the
  // file before `get` reads it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << raw;
  auto got = c.get(1, kBlob);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), WireErrorKind::Server);
  EXPECT_TRUE(got.error().message().ends_with("(bit rot)")) << got.error().message();
  EXPECT_EQ(c.stat(1, kBlob).value()->size, data.size());
}

TEST_F(BlobServiceTest, AnOversizedPutChangesNothingAndAnOversizedFrameEndsTheConnection) {
  auto c = client();
  std::vector<uint8_t> over(obj_wire::kMaxBlob + 1, 1);
  // `call` hands back the raw response, so the error text below lacks the "server: " prefix seen
  // on errors from `put`.
  auto resp = c.call(obj_wire::req::Put{5, kBlob, std::move(over), 9});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(std::get<obj_wire::resp::Err>(*resp).text, "blob too large: 67108865 bytes");
  EXPECT_FALSE(fs::exists(dir_ / "store/blobs/pg-5")) << "neither the floor nor the PG was touched";
  EXPECT_EQ(c.fence(5, 0).value(), 0u);

  // The length is big-endian: 0x04001001 is 67108864 + 4097. No body follows, so the service must
  // refuse on the length alone.
  const uint8_t too_long[4] = {0x04, 0x00, 0x10, 0x01};  // 67112961
  ASSERT_EQ(::send(c.socket(), too_long, 4, MSG_NOSIGNAL), 4);
  uint8_t b;
  // 0 is an orderly close and -1 a reset; either counts as ended.
  EXPECT_LE(::recv(c.socket(), &b, 1, 0), 0) << "closed without an answer";
  EXPECT_EQ(client().fence(5, 0).value(), 0u) << "the service goes on";
}

TEST(BlobServiceOpen, FailuresNameTheirStage) {
  fs::path dir = fs::temp_directory_path() / ("kovra-blobsvc-open-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "not-a-dir") << "x";
  auto bad_store = BlobService::open(dir / "not-a-dir", "127.0.0.1:0");
  ASSERT_FALSE(bad_store.has_value());
  EXPECT_EQ(bad_store.error().kind(), BlobServiceErrorKind::StoreOpen);
  EXPECT_EQ(describe(BlobServiceErrorKind::StoreOpen), "blob store open failed; object storage disabled");

  auto first = BlobService::open(dir / "store", "127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  // The store directory is the one `first` still has open, so this also shows that the busy port
  // is what gets reported.
  auto taken = BlobService::open(dir / "store", "127.0.0.1:" + std::to_string((*first)->port()));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind(), BlobServiceErrorKind::Bind);
  EXPECT_EQ(taken.error().message(), "io: Address already in use");
  fs::remove_all(dir);
}

TEST(BlobServiceTaskTest, ServesUntilStoppedAndReportsFailures) {
  fs::path dir = fs::temp_directory_path() / ("kovra-blobtask-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::promise<uint16_t> serving;
  bool failed = false;
  // Declared after the promise and the flag, so it is destroyed before them: the callbacks hold
  // both by reference.
  sync::TaskGroup tasks;
  ASSERT_TRUE(start_blob_service(tasks, dir / "store", "127.0.0.1:0",
                                 {.serving = [&](uint16_t port) { serving.set_value(port); },
                                  .failed = [&](const BlobServiceError&) { failed = true; }}));
  uint16_t port = serving.get_future().get();
  auto c = BlobClient::connect("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->fence(1, 4).value(), 4u);
  // Joins the task before `failed` is read, which is why a plain bool is enough.
  tasks.stop_and_join();
  EXPECT_FALSE(failed) << "a stop is not a failure";
  uint8_t b;
  EXPECT_LE(::recv(c->socket(), &b, 1, 0), 0) << "the open connection was ended";
  EXPECT_FALSE(start_blob_service(tasks, dir / "store", "127.0.0.1:0")) << "a stopped group starts nothing";

  // A taken port: the task reports the bind failure and ends.
  auto blocker = obj_wire::bind_listener("127.0.0.1:0");
  ASSERT_TRUE(blocker.has_value());
  std::promise<BlobServiceError> bind_failure;
  sync::TaskGroup other;
  // True means only that the task was started; the bind failure arrives later through `failed`.
  // `blocker` must stay alive until then to hold the port.
  ASSERT_TRUE(start_blob_service(other, dir / "store",
                                 "127.0.0.1:" + std::to_string(obj_wire::local_port(blocker->get())),
                                 {.failed = [&](const BlobServiceError& e) { bind_failure.set_value(e); }}));
  auto e = bind_failure.get_future().get();
  EXPECT_EQ(e.kind(), BlobServiceErrorKind::Bind);
  other.stop_and_join();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kovra::stor_node::blobstore
