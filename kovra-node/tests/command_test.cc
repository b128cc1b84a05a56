#include "kovra/node_agent/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kovra::node_agent {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

CommandOptions collecting() {
  CommandOptions o;
  o.inherit_stdout = false;
  o.collect_stderr = true;
  return o;
}

TEST(Command, HowAProgramEndedIsDescribed) {
  struct Case {
    std::string script;
    std::string ended;
    bool success;
  };
  const Case cases[] = {
      {"exit 0", "exit status: 0", true},
      {"exit 3", "exit status: 3", false},
      {"kill -9 $$", "signal: 9 (SIGKILL)", false},
      {"kill -15 $$", "signal: 15 (SIGTERM)", false},
  };
  for (const auto& c : cases) {
    auto ran = run_command(sh(c.script), collecting());
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(describe_wait_status(ran->wait_status), c.ended) << c.script;
    EXPECT_EQ(ran->success(), c.success) << c.script;
  }
}

TEST(Command, KeepsOnlyTheEndOfAChattyStandardError) {
  CommandOptions o = collecting();
  o.keep_err_bytes = 1000;
  auto ran = run_command(sh("head -c 300000 /dev/zero | tr '\\0' x >&2; echo END >&2"), o);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->err_tail.size(), 1000u);
  EXPECT_TRUE(ran->err_tail.ends_with("xxEND\n"));
}

TEST(Command, RunsWithTheGivenEnvironmentOnly) {
  CommandOptions o = collecting();
  o.env = std::vector<std::string>{"ONLY=this"};
  auto ran = run_command(sh("echo \"$ONLY:${HOME:-none}\" >&2; read line; echo \"read:$?\" >&2"), o);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->err_tail, "this:none\nread:1\n");  // standard input is the null device
}

// A process the program leaves behind with standard error open does not hold the wait.
TEST(Command, TheProgramsEndEndsTheWaitEvenWhenItsStandardErrorStaysOpen) {
  auto pid_file = std::filesystem::path(::testing::TempDir()) / ("command-left-" + std::to_string(::getpid()));
  auto started = std::chrono::steady_clock::now();
  auto ran = run_command(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo bye >&2"), collecting());
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(ran->err_tail, "bye\n");
  pid_t left = 0;
  std::ifstream(pid_file) >> left;
  if (left > 0) ::kill(left, SIGKILL);
  std::filesystem::remove(pid_file);
}

TEST(Command, TheTimeLimitAndAStopKillTheProgram) {
  CommandOptions limited;
  limited.time_limit = 100ms;
  auto ran = run_command(sh("exec sleep 30"), limited);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(describe_wait_status(ran->wait_status), "signal: 9 (SIGKILL)");

  for (bool collect : {false, true}) {
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    CommandOptions o;
    o.collect_stderr = collect;
    auto stopped = run_command(sh("exec sleep 30"), o, stop.get_token());
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(stopped->timed_out);
    EXPECT_EQ(describe_wait_status(stopped->wait_status), "signal: 9 (SIGKILL)");
  }
}

TEST(Command, AProgramThatCannotStartIsAnError) {
  auto ran = run_command({"/nonexistent/program"}, {});
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().find("/nonexistent/program"), std::string::npos) << ran.error();
}

}  // namespace
}  // namespace kovra::node_agent
