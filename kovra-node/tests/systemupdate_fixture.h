// A state directory with fake nixos-rebuild and systemctl, the two profile links in a
// test directory, and a loopback HTTP server for artifacts.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kovra/base/fs.h"
#include "kovra/base/text.h"
#include "kovra/node_agent/systemupdate/files.h"
#include "kovra/node_agent/testing/http_server.h"

namespace kovra::node_agent::test {

namespace fs = std::filesystem;
using nlohmann::json;
namespace su = systemupdate;

// Hashes the exact bytes by length, so embedded zero bytes count, and returns 64 hex digits for
// the 32-byte digest.
inline std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return text::hex(md, sizeof md);
}

// SetUp builds a tree for each test and exports env(), through which the code under test finds the
// doubles and links. The environment belongs to the whole process, so these tests must not run
// side by side in threads of one process.
class SystemUpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. The suite name is not part of the path,
    // so tests of the same name in one process reuse it in turn, which the removal below allows.
    dir_ = fs::path(::testing::TempDir()) / ("systemupdate-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    for (const char* d : {"state", "nixos", "systemctl", "profiles", "run"}) fs::create_directories(dir_ / d);
    // env() builds its values from dir_, so this must come after dir_ is set.
    for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [k, v] : env()) ::unsetenv(k.c_str());
    // A failed test leaves its directory behind with the recorded calls and state files.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // The settings that point the node at the doubles.
  std::map<std::string, std::string> env() const {
    return {{"KOVRA_NIXOS_REBUILD", KOVRA_FAKE_NIXOS_REBUILD_BIN},
            {"KOVRA_SYSTEMCTL", KOVRA_FAKE_SYSTEMCTL_BIN},
            {"KOVRA_FAKE_NIXOS_REBUILD_DIR", (dir_ / "nixos").string()},
            {"KOVRA_FAKE_SYSTEMCTL_DIR", (dir_ / "systemctl").string()},
            {"KOVRA_SYSTEM_PROFILE", profile().string()},
            {"KOVRA_CURRENT_SYSTEM", current().string()}};
  }
  fs::path state() const { return dir_ / "state"; }
  fs::path profile() const { return dir_ / "profiles" / "system"; }
  fs::path current() const { return dir_ / "run" / "current-system"; }
  // The target is stored as plain text and need not exist. The old link is removed first because
  // create_symlink fails on an existing path.
  void link(const fs::path& at, const std::string& target) {
    fs::remove(at);
    fs::create_symlink(target, at);
  }
  // Replaces the whole script, so settings of an earlier call do not carry over. The temporary
  // stream closes at the end of the statement, before a double can read the file.
  void script(const std::string& tool, const json& s) { std::ofstream(dir_ / tool / "script.json") << s.dump(); }
  // The calls of a double, each as its arguments.
  std::vector<json> calls(const std::string& tool) const {
    std::vector<json> out;
    // A double that was not called has no file; the loop then reads nothing and the result is
    // empty.
    std::ifstream in(dir_ / tool / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> args_of(const std::string& tool) const {
    std::vector<std::string> out;
    for (const auto& c : calls(tool)) {
      std::string joined;
      // The arguments ["boot", "--rollback"] become "boot --rollback".
      for (const auto& a : c["args"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }
  // A request for an artifact served at /artifact with the given bytes.
  su::UpdateRequest request(const std::string& artifact = "artifact bytes", const std::string& version = "25.05") {
    // The hash is taken from the same bytes that are served, so the request is valid as returned
    // and a test changes just the field it is about.
    http_.route("/artifact", {.body = artifact});
    su::UpdateRequest r;
    r.version = version;
    r.artifact_url = http_.url("/artifact");
    r.sha256 = sha256_hex(artifact);
    r.files = {{"flake.nix", "{ outputs = _: {}; }\n"}, {"hosts/h1.nix", "{ }\n"}};
    r.host_name = "h1";
    return r;
  }

  fs::path dir_;
  testing::HttpServer http_;
};

}  // namespace kovra::node_agent::test
