// Requests of a cancellable client against a store that takes connections and never answers (a
// stopped server): they end once their caller gives up, not at the whole-request timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kovra/repo/s3.h"
#include "kovra/testing/silent_listener.h"

namespace kovra::repo {
namespace {

using std::chrono::milliseconds;

// A store that takes connections and never answers a byte.
RepoTarget silent_target(const kovra::testing::SilentListener& store) {
  return {store.http_endpoint(), "us-east-1", "bucket", "", "AKID", "secret"};
}

TEST(CancellableClient, AHangingRequestEndsOnceItsCallerGivesUp) {
  kovra::testing::SilentListener store;
  auto client = S3Client::create(silent_target(store));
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
  kovra::testing::SilentListener store;
  auto client = S3Client::create(silent_target(store));
  ASSERT_TRUE(client) << client.error().message();
  auto got = client->cancellable([] { return true; }).get_object("key");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kCancelledText);
  EXPECT_FALSE(store.connected());
}

}  // namespace
}  // namespace kovra::repo
