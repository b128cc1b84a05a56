// kovra-fake-cplane: the fake control plane as a process. It prints one line with its
// onboarding port, CA and fingerprint, then answers one JSON command per line on its
// standard input (see process.cc) until the input ends. With --intermediate-ca its
// certificates are issued by an intermediate CA below a root (CaShape::Intermediate).
#include <iostream>
#include <string>

#include "kovra/testing/fake_cplane.h"

int main(int argc, char** argv) {
  using kovra::testing::CaShape;
  const bool intermediate = argc == 2 && std::string(argv[1]) == "--intermediate-ca";
  if (argc > 2 || (argc == 2 && !intermediate)) {
    std::cerr << "usage: kovra-fake-cplane [--intermediate-ca]  (commands as JSON lines on standard input)\n";
    return 2;
  }
  kovra::testing::FakeCplane cplane({"127.0.0.1", "::1", "localhost"},
                                    intermediate ? CaShape::Intermediate : CaShape::Root);
  std::cout << kovra::testing::handle_command(cplane, {{"op", "info"}}).dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    nlohmann::json answer;
    if (cmd.is_discarded() || !cmd.is_object()) {
      answer = {{"error", "not a JSON object"}};
    } else {
      try {
        answer = kovra::testing::handle_command(cplane, cmd);
      } catch (const std::exception& e) {
        answer = {{"error", e.what()}};
      }
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
