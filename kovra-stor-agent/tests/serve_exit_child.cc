// A process that returns from main right after stopping a serving whose front end has a request
// held up in storage: used by serve_test to show that the stop ends that request's storage I/O,
// joins the serve thread (its on_exit runs before the stop returns) and the process exits cleanly.
//   serve_exit_child <socket path>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "kovra/stor_agent/serve/serve.h"
#include "kovra/stor_agent/testing/mem_store.h"
#include "kovra/testing/vhost_frontend.h"

using namespace kovra::stor_agent;

namespace {

void say(const char* s) { [[maybe_unused]] auto n = ::write(1, s, std::strlen(s)); }

// Its flush is loud; a write of block 8 is held up for 30 s, past the stop's 3 s, unless its I/O
// is ended.
class LoudStore : public testing::MemChunkStore {
 public:
  Result<void> flush(const ChunkHandle& h, uint64_t flush_number, uint64_t gen) override {
    say("teardown flush\n");
    return MemChunkStore::flush(h, flush_number, gen);
  }
  Result<void> write(const ChunkHandle& h, uint64_t start_block, const std::vector<kovra::stor::BlockWithCtx>& blocks) override {
    for (int i = 0; start_block == 8 && i < 3000 && !aborted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return MemChunkStore::write(h, start_block, blocks);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // Holds the front end for the whole life of the process: built before the serving starts, it is
  // destroyed after everything the serving set up, so the back end sees it still connected at exit.
  static std::unique_ptr<kovra::testing::VhostFrontend> frontend;
  const std::filesystem::path path = argv[1];
  auto volume = Volume::open(kovra::Uuid::v4(), 8 << 20, std::make_shared<LoudStore>());
  if (!volume) return 3;
  auto handle = serve_volume(std::make_shared<BlockDev>(*volume), path, true, [] { say("on_exit\n"); });
  if (!handle) return 4;
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto fe = kovra::testing::VhostFrontend::connect(path.string());
  if (!fe || !(*fe)->handshake()) return 5;
  frontend = std::move(*fe);
  auto w = frontend->run({.type = 1, .sector = 0, .out = std::vector<uint8_t>(4096, 1)});
  if (!w || w->status != 0) return 6;
  if (!frontend->submit({.type = 1, .sector = 64, .out = std::vector<uint8_t>(4096, 2)})) return 7;
  frontend->kick();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the held write is under way
  handle->stop_and_join();  // its request held up past the wait: its storage I/O is ended
  say("joined\n");
  return 0;
}
