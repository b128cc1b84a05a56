#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "child.h"
#include "kovra/tracing/tracing.h"

namespace kovra::tracing {
namespace {

using testing::run_child;
using testing::Streams;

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

void set_env(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(Output, PipedStdoutGivesOneJsonObjectPerLine) {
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
  EXPECT_EQ(r.err, "");
}

// Text or JSON, and colour, follow standard output (where the log goes) and NO_COLOR, in every
// daemon's set-up: a log written to a file never holds colour codes or text lines.
TEST(Output, TextOrJsonAndColourFollowStandardOutput) {
  struct Case {
    bool stdout_tty;
    bool stderr_tty;
    const char* no_color;
    bool text;
    bool coloured;
  };
  const Case cases[] = {
      {false, true, nullptr, false, false},  // output to a file, errors on a terminal: JSON
      {true, false, nullptr, true, true},    // output on a terminal, errors to a file: text
      {true, false, "1", true, false},       // NO_COLOR set
      {true, true, "", true, true},          // an empty NO_COLOR keeps colours
      {false, false, nullptr, false, false},
  };
  for (bool stor_node : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (stor_node ? "stor node" : "init") << " stdout tty " << c.stdout_tty
                                        << " stderr tty " << c.stderr_tty << " NO_COLOR " << (c.no_color ? c.no_color : "unset"));
      auto r = run_child(
          [&] {
            ::unsetenv("SPDLOG_LEVEL");
            set_env("NO_COLOR", c.no_color);
            if (stor_node) {
              init_stor_node();
            } else {
              init("info");
            }
            error("kovra_vmm::store", "VM stored", {{"vm_id", "vm-1"}, {"error", "two words"}});
          },
          Streams{c.stdout_tty, c.stderr_tty});
      ASSERT_EQ(r.lines.size(), 1u);
      const auto& line = r.lines[0];
      EXPECT_EQ(line.find("\x1b[") != std::string::npos, c.coloured) << line;
      if (c.text) {
        EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
        EXPECT_NE(line.find("kovra_vmm::store: VM stored vm_id=vm-1 error=\"two words\""), std::string::npos) << line;
      } else {
        EXPECT_EQ(nlohmann::json::parse(line)["fields"]["error"], "two words") << line;
      }
    }
  }
}

TEST(Output, FilterSourcesAndUnknownDirectives) {
  struct Case {
    bool stor_node;
    const char* env;  // nullptr: unset
    const char* default_directive;
    std::vector<std::string> extra;
    size_t events;
    std::vector<std::string> warned;  // the unknown directives, one warning each
    std::string applies;               // the filter the warnings name
  };
  const Case cases[] = {
      {false, nullptr, "kovra_vmm=info", {}, 3, {}, ""},          // only kovra_vmm, info and above
      {false, "debug", "info", {}, 8, {}, ""},                    // the variable wins
      {false, "not a filter!", "kovra_vmm=info", {}, 3, {"not a filter!"}, "kovra_vmm=info"},
      {false, "kovra_node=error", "info", {"kovra_vmm=warn"}, 3, {}, ""},  // extras apply with the variable too
      {false, nullptr, "kovra=loud", {}, 2, {}, ""},              // nothing parses: ERROR everywhere
      {false, "warning", "info", {}, 6, {"warning"}, "info"},     // a typo does not silence the log
      {false, "verbose", "kovra_vmm=info", {}, 3, {"verbose"}, "kovra_vmm=info"},
      {false, "debug, verbose,warning=info", "info", {}, 6, {"verbose", "warning=info"}, "info"},
      {false, "", "info", {}, 6, {}, ""},                         // empty: as if unset
      {true, nullptr, "", {}, 2, {}, ""},                         // the storage node: errors only
      {true, "warning", "", {}, 2, {"warning"}, "error"},
      {true, "verbose,kovra_vmm=debug", "", {}, 4, {"verbose"}, "kovra_vmm=debug"},
      {true, "", "", {}, 2, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.stor_node ? "stor node " : "init ") << (c.env ? c.env : "(unset)") << " / "
                                      << c.default_directive);
    auto r = run_child([&] {
      set_env("SPDLOG_LEVEL", c.env);
      if (c.stor_node) {
        init_stor_node();
      } else {
        init(c.default_directive, c.extra);
      }
      emit_all();
    });
    auto all = parse_all(r.lines);
    std::vector<std::string> warned;
    size_t events = 0;
    for (const auto& e : all) {
      if (e["target"] == "kovra_tracing") {
        EXPECT_EQ(e["level"], "WARN");
        EXPECT_EQ(e["fields"]["message"], "unknown log filter directive ignored");
        EXPECT_EQ(e["fields"]["variable"], "SPDLOG_LEVEL");
        EXPECT_EQ(e["fields"]["filter"], c.applies);
        warned.push_back(e["fields"]["directive"]);
      } else {
        ++events;
      }
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(warned, c.warned);
    EXPECT_EQ(r.err, "");
  }
}

// The gRPC library's own records become events of the log (hidden unless asked for), never
// lines of its own on standard error.
TEST(Output, GrpcRecordsGoIntoTheLog) {
  struct Case {
    const char* env;
    size_t lines;
  };
  for (const Case& c : {Case{"grpc=trace", 1}, Case{nullptr, 0}, Case{"debug", 0}}) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    auto r = run_child([&] {
      set_env("SPDLOG_LEVEL", c.env);
      init("info");
      gpr_log(GPR_ERROR, "listener failed: %d", 7);
    });
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.lines.size(), c.lines);
    if (c.lines == 0) continue;
    auto e = nlohmann::json::parse(r.lines[0]);
    EXPECT_EQ(e["target"], "grpc");
    EXPECT_EQ(e["level"], "TRACE");
    EXPECT_EQ(e["fields"]["message"], "listener failed: 7");
    EXPECT_EQ(e["fields"]["severity"], "ERROR");
    EXPECT_TRUE(e["fields"].contains("file"));
  }
  // The storage node's set-up routes them too.
  auto r = run_child([] {
    ::setenv("SPDLOG_LEVEL", "grpc=trace", 1);
    init_stor_node();
    gpr_log(GPR_INFO, "detail");
  });
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(r.lines[0])["fields"]["severity"], "INFO");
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
