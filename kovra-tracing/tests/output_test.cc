#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "child.h"
#include "kovra/tracing/tracing.h"

namespace kovra::tracing {
namespace {

using testing::run_child;

// Emits one event at each level for two targets.
void emit_all() {
  for (auto target : {"kovra_vmm::store", "kovra_node::agent"}) {
    error(target, "e");
    warn(target, "w");
    info(target, "i", {{"vm_id", "vm-1"}, {"count", 3}, {"ok", true}});
    debug(target, "d");
  }
}

std::vector<nlohmann::json> parse_all(const std::vector<std::string>& lines) {
  std::vector<nlohmann::json> out;
  for (const auto& l : lines) out.push_back(nlohmann::json::parse(l));  // throws on a non-JSON line
  return out;
}

TEST(Output, PipedStderrGivesOneJsonObjectPerLine) {
  auto r = run_child([] {
    ::unsetenv("SPDLOG_LEVEL");
    init("info");
    emit_all();
  });
  ASSERT_EQ(r.status, 0);
  auto events = parse_all(r.lines);
  ASSERT_EQ(events.size(), 6u);  // error, warn, info of both targets; no debug
  const auto& e = events[2];
  EXPECT_EQ(e["level"], "INFO");
  EXPECT_EQ(e["target"], "kovra_vmm::store");
  EXPECT_EQ(e["fields"]["message"], "i");
  EXPECT_EQ(e["fields"]["vm_id"], "vm-1");
  EXPECT_EQ(e["fields"]["count"], 3);
  EXPECT_EQ(e["fields"]["ok"], true);
  EXPECT_TRUE(e.contains("timestamp"));
}

TEST(Output, FilterSources) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* default_directive;
    std::vector<std::string> extra;
    size_t events;
  };
  const Case cases[] = {
      {nullptr, "kovra_vmm=info", {}, 3},           // only kovra_vmm, info and above
      {"debug", "info", {}, 8},                     // the variable wins
      {"not a filter!", "kovra_vmm=info", {}, 3},   // unparsable variable: default applies
      {"kovra_node=error", "info", {"kovra_vmm=warn"}, 3},  // extras apply with the variable too
      {nullptr, "kovra=loud", {}, 2},               // nothing parses: ERROR everywhere
  };
  for (const auto& c : cases) {
    auto r = run_child([&] {
      if (c.env) ::setenv("SPDLOG_LEVEL", c.env, 1);
      else ::unsetenv("SPDLOG_LEVEL");
      init(c.default_directive, c.extra);
      emit_all();
    });
    EXPECT_EQ(parse_all(r.lines).size(), c.events) << (c.env ? c.env : "(unset)") << " / " << c.default_directive;
  }
}

TEST(Output, TerminalStderrGivesColouredTextLines) {
  auto r = run_child(
      [] {
        ::unsetenv("SPDLOG_LEVEL");
        init("info");
        info("kovra_vmm::store", "VM stored", {{"vm_id", "vm-1"}, {"error", "two words"}});
      },
      /*stderr_is_tty=*/true);
  ASSERT_EQ(r.lines.size(), 1u);
  const auto& line = r.lines[0];
  EXPECT_NE(line.find("\x1b["), std::string::npos) << line;
  EXPECT_NE(line.find("INFO"), std::string::npos) << line;
  EXPECT_NE(line.find("kovra_vmm::store: VM stored vm_id=vm-1 error=\"two words\""), std::string::npos) << line;
}

TEST(Output, SecondInitThrows) {
  auto r = run_child([] {
    init("info");
    try {
      init("info");
    } catch (const std::logic_error& e) {
      if (std::string(e.what()) == "Unable to install global subscriber") ::_exit(42);
    }
    ::_exit(1);
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 42);
}

}  // namespace
}  // namespace kovra::tracing

namespace kovra::tracing {
namespace {

TEST(OutputStorNode, TextOnATerminalJsonOtherwiseAndErrorsByDefault) {
  struct Case {
    const char* env;
    const char* no_color;
    bool terminal;
    size_t lines;
    bool coloured;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, 2, true},             // unset: ERROR only
      {"info", "1", true, 6, false},                 // NO_COLOR set
      {"loud!,kovra_vmm=debug", "", true, 4, true},  // the bad part is skipped; empty NO_COLOR keeps colours
      {"", nullptr, true, 2, true},
      {nullptr, nullptr, false, 2, false},           // not a terminal: JSON
      {"info", nullptr, false, 6, false},
  };
  for (const auto& c : cases) {
    auto r = testing::run_child(
        [&] {
          if (c.env) ::setenv("SPDLOG_LEVEL", c.env, 1);
          else ::unsetenv("SPDLOG_LEVEL");
          if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1);
          else ::unsetenv("NO_COLOR");
          init_stor_node();
          emit_all();
        },
        c.terminal);
    ASSERT_EQ(r.lines.size(), c.lines) << (c.env ? c.env : "(unset)");
    for (const auto& line : r.lines) {
      EXPECT_EQ(line.front() == '{', !c.terminal) << line;
      EXPECT_EQ(line.find("\x1b[") != std::string::npos, c.coloured) << line;
    }
    if (!c.terminal) {
      EXPECT_EQ(parse_all(r.lines).front()["level"], "ERROR");
    }
  }
}

}  // namespace
}  // namespace kovra::tracing
