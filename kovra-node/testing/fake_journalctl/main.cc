// kovra-fake-journalctl: a stand-in for journalctl in tests, for the command line the
// node agent uses:
//
//   kovra-fake-journalctl --output=json -u UNIT --follow [--after-cursor=CURSOR]
//
// It reads everything from the directory in FAKE_JOURNAL_DIR:
//   UNIT.journal  the recorded entries, one JSON object per line, printed as they are;
//                 lines appended while it follows are printed too
//   UNIT.mode     words that change its behaviour (also FAKE_JOURNAL_MODE when the file
//                 is missing), separated by spaces, commas or newlines:
//     exit-now      print an error on standard error and exit 1 at once
//     hang          print nothing and never exit
//     invalid-json  print a line that is not JSON before the entries
//     non-utf8      print a JSON line holding bytes that are not UTF-8 before the entries
//     big-line      print a valid entry whose MESSAGE is 1 MiB long before the entries
//     exit          exit 0 after the entries instead of following
// and appends one line per run to UNIT.calls (its arguments after the program name)
// and its pid to UNIT.pids.
//
// With --after-cursor it prints only the entries after the one whose __CURSOR is
// CURSOR; a cursor that names no entry is refused the way journalctl refuses it:
// "Failed to seek to cursor: Invalid argument" on standard error, exit 1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == ',' || c == '\n' || c == '\t') {
      if (!word.empty()) out.insert(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

void put(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string unit, after;
  bool has_after = false;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    args += (i > 1 ? " " : "") + a;
    if (a == "-u" && i + 1 < argc) {
      unit = argv[i + 1];
    } else if (a.starts_with("--after-cursor=")) {
      after = a.substr(15);
      has_after = true;
    }
  }
  const char* dir_env = std::getenv("FAKE_JOURNAL_DIR");
  if (dir_env == nullptr || unit.empty()) {
    std::fprintf(stderr, "fake journalctl: FAKE_JOURNAL_DIR and -u UNIT are required\n");
    return 1;
  }
  const std::string base = std::string(dir_env) + "/" + unit;
  std::ofstream(base + ".calls", std::ios::app) << args << "\n";
  std::ofstream(base + ".pids", std::ios::app) << ::getpid() << "\n";

  std::string mode_text;
  if (std::ifstream probe(base + ".mode"); probe) {
    mode_text = slurp(base + ".mode");
  } else if (const char* m = std::getenv("FAKE_JOURNAL_MODE")) {
    mode_text = m;
  }
  const auto mode = words(mode_text);

  if (mode.contains("exit-now")) {
    std::fprintf(stderr, "fake journalctl: exiting at once\n");
    return 1;
  }
  if (mode.contains("hang")) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  std::string journal = slurp(base + ".journal");
  std::vector<std::string> lines;
  {
    std::istringstream in(journal);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  size_t first = 0;
  if (has_after) {
    bool found = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      auto entry = nlohmann::json::parse(lines[i], nullptr, false);
      if (!entry.is_discarded() && entry.is_object() && entry.value("__CURSOR", "") == after) {
        first = i + 1;
        found = true;
        break;
      }
    }
    if (!found) {
      std::fprintf(stderr, "Failed to seek to cursor: Invalid argument\n");
      return 1;
    }
  }

  if (mode.contains("invalid-json")) put("{\"MESSAGE\": oops");
  if (mode.contains("non-utf8")) put("{\"MESSAGE\":\"bad \xff\xfe bytes\",\"__CURSOR\":\"bad-utf8\"}");
  if (mode.contains("big-line")) {
    put(nlohmann::json{{"MESSAGE", std::string(1024 * 1024, 'x')}, {"__CURSOR", "big"}}.dump());
  }
  for (size_t i = first; i < lines.size(); ++i) put(lines[i]);
  if (mode.contains("exit")) return 0;

  // Follow: print what is appended to the journal file.
  size_t seen = journal.size();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string now = slurp(base + ".journal");
    if (now.size() <= seen) continue;
    size_t end = now.rfind('\n');
    if (end == std::string::npos || end < seen) continue;
    std::istringstream in(now.substr(seen, end + 1 - seen));
    for (std::string line; std::getline(in, line);) put(line);
    seen = end + 1;
  }
}
