// kovra-fake-net: the fake network daemon as a process.
//
//   kovra-fake-net [--listen ADDR] [--script FILE] [--state FILE] [--socket-dir DIR]
//                  [--gateway-vni N]
//
// Writes JSON lines only: {"listening":"ADDR"} once serving, then one line per call with the
// method path and the request's size. The script (the fake daemon's format: method path to
// "code", "message", "delay_ms", "hang", "response") is read again whenever the file
// changes, so a test can change statuses while the process runs; a script that does not
// parse keeps the previous one and is reported on standard error. With --state, the whole
// state is written to FILE as JSON (replaced by a rename) after every change. Runs until
// killed.
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kovra/node_agent/testing/fake_net.h"

namespace {

namespace fs = std::filesystem;
using kovra::node_agent::testing::FakeNet;

int usage() {
  std::cerr << "usage: kovra-fake-net [--listen ADDR] [--script FILE] [--state FILE] [--socket-dir DIR] "
               "[--gateway-vni N]\n";
  return 2;
}

// The script file's modification time and size, to notice a change.
std::pair<int64_t, int64_t> stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {-1, -1};
  return {st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_size};
}

// Replaces the standing scripts by those of `path`; the methods it now scripts.
std::set<std::string> load_script(FakeNet& net, const std::string& path, const std::set<std::string>& before) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto scripts = kovra::node_agent::testing::parse_script(text.str());
  for (const auto& method : before) net.daemon().clear(method);
  std::set<std::string> now;
  for (auto& [method, script] : scripts) {
    net.daemon().script(method, script);
    now.insert(method);
  }
  return now;
}

void write_state(const FakeNet& net, const std::string& path) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << net.state_json().dump(2) << "\n";
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string script_path, state_path, socket_dir = "/run/kovra-fake-net";
  std::optional<uint32_t> gateway_vni;
  for (int i = 1; i < argc; i += 2) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[i + 1];
    if (opt == "--listen") {
      listen = value;
    } else if (opt == "--script") {
      script_path = value;
    } else if (opt == "--state") {
      state_path = value;
    } else if (opt == "--socket-dir") {
      socket_dir = value;
    } else if (opt == "--gateway-vni") {
      char* end = nullptr;
      unsigned long vni = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || vni > UINT32_MAX) return usage();
      gateway_vni = static_cast<uint32_t>(vni);
    } else {
      return usage();
    }
  }
  kovra::net::Nic::descriptor();  // the schema's methods, for the script's responses
  try {
    FakeNet net(listen, socket_dir);
    if (gateway_vni) net.set_gateway_vni(*gateway_vni);
    std::set<std::string> scripted;
    std::pair<int64_t, int64_t> script_stamp{-1, -1};
    auto reload = [&] {
      if (script_path.empty()) return;
      auto now = stamp(script_path);
      if (now == script_stamp) return;
      script_stamp = now;
      try {
        scripted = load_script(net, script_path, scripted);
      } catch (const std::exception& e) {
        std::cerr << "kovra-fake-net: script not loaded: " << e.what() << std::endl;
      }
    };
    reload();
    uint64_t written = ~uint64_t{0};
    if (!state_path.empty()) {
      write_state(net, state_path);
      written = net.version();
    }
    std::cout << nlohmann::json{{"listening", net.address()}}.dump() << std::endl;
    size_t seen = 0;
    for (;;) {
      auto calls = net.daemon().calls();
      for (; seen < calls.size(); ++seen) {
        std::cout << "{\"method\":\"" << calls[seen].method << "\",\"request_bytes\":" << calls[seen].request.size()
                  << "}" << std::endl;
      }
      if (!state_path.empty() && net.version() != written) {
        written = net.version();
        write_state(net, state_path);
      }
      reload();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (const std::exception& e) {
    std::cerr << "kovra-fake-net: " << e.what() << "\n";
    return 1;
  }
}
