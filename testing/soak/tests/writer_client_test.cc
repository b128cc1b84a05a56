// The campaign's end of the writer process: what a call that gets no answer says. A load thread
// notes a hang only for a writer that is there and does not answer; a killed writer is a fault the
// campaign made itself. A killed writer's input closes a moment before its output ends (its
// descriptors close in order, and the reading thread sees the end only when it next runs): a call
// made in that moment fails to send at once, and must not be taken for a request that got no
// answer. The stand-in writers below stretch each moment to what a loaded machine may make of it.
#include "writer.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace kovra::testing::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  // The stand-in writer, a shell script; its second argument is the writer's path in the run
  // directory, and it creates "<that>.ready" once it is in the state the case is about.
  const char* script;
  std::chrono::milliseconds limit;
  std::expected<std::string, NoAnswer> want;
};

const Case kCases[] = {
    {"input closed, output not ended yet", "exec 0<&-; : > \"$2.ready\"; sleep 1", 20s,
     std::unexpected(NoAnswer::Gone)},
    {"reads nothing and answers nothing", ": > \"$2.ready\"; exec sleep 30", 300ms,
     std::unexpected(NoAnswer::TimedOut)},
    {"answers", ": > \"$2.ready\"; read tag rest; echo \"$tag ok\"; exec sleep 30", 20s, std::string("ok")},
};

TEST(SoakWriterClient, ACallTellsAWriterThatIsGoneFromOneThatDoesNotAnswer) {
  ::signal(SIGPIPE, SIG_IGN);  // as the campaign does: a closed input is an error, not the end
  const fs::path dir = fs::path(::testing::TempDir()) / ("soak-writer-client-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  int instance = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path exe = dir / fmt::format("writer-{}.sh", ++instance);
    std::ofstream(exe) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(exe, fs::perms::owner_all);
    auto client = WriterClient::start(exe.string(), dir, instance);
    ASSERT_TRUE(client) << client.error();
    const fs::path ready = dir / "writer.ready";
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(ready)) << "the stand-in writer did not start";
    fs::remove(ready);

    auto got = (*client)->call("write 0 0 1 1", c.limit);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
    if (!got && !c.want) {
      EXPECT_EQ(got.error(), c.want.error())
          << (got.error() == NoAnswer::TimedOut ? "taken for a writer that did not answer: the campaign would report "
                                                  "the data path hung"
                                                : "taken for a writer that is gone");
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kovra::testing::soak
