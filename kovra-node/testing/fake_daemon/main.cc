// kovra-fake-daemon: the scriptable gRPC daemon as a process.
//
//   kovra-fake-daemon [--listen ADDR] [--script FILE]
//
// Prints "listening on ADDR" once serving, then one JSON line per call with the method
// path and the request's size. Runs until killed.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "kovra/node_agent/testing/fake_daemon.h"
#include "kovra/net.pb.h"
#include "kovra/node.pb.h"
#include "kovra/storage.pb.h"
#include "kovra/vmm.pb.h"

namespace {
// Loads each schema's descriptors so that scripts can name their methods.
void load_schemas() {
  kovra::storage::StorNodeInfo::descriptor();
  kovra::net::Nic::descriptor();
  kovra::Vm::descriptor();
  kovra::node::NodeReport::descriptor();
}
}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string script_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--listen") {
      listen = argv[i + 1];
    } else if (opt == "--script") {
      script_path = argv[i + 1];
    } else {
      std::cerr << "usage: kovra-fake-daemon [--listen ADDR] [--script FILE]\n";
      return 2;
    }
  }
  load_schemas();
  try {
    kovra::node_agent::testing::FakeDaemon daemon(listen);
    if (!script_path.empty()) {
      std::ifstream in(script_path);
      std::stringstream text;
      text << in.rdbuf();
      for (auto& [method, script] : kovra::node_agent::testing::parse_script(text.str())) daemon.script(method, script);
    }
    std::cout << "listening on " << daemon.address() << std::endl;
    size_t seen = 0;
    for (;;) {
      auto calls = daemon.calls();
      for (; seen < calls.size(); ++seen) {
        std::cout << "{\"method\":\"" << calls[seen].method << "\",\"request_bytes\":" << calls[seen].request.size()
                  << "}" << std::endl;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (const std::exception& e) {
    std::cerr << "kovra-fake-daemon: " << e.what() << "\n";
    return 1;
  }
}
