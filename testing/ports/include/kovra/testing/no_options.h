// The command line of a daemon that takes positional arguments only, as its tests check it: an
// argument that begins with '-' is never taken for a directory or an address. "--help" or "-h",
// wherever it stands, prints the usage and more on standard output (status 0); any other such
// argument is refused on standard error, naming it, followed by the usage (status 2). Tests
// only (GoogleTest assertions).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kovra::testing {

struct OptionCase {
  std::vector<std::string> args;
  int status;
  std::string refused;  // the argument named on standard error; empty: the help is asked for
};

// The cases, with a store directory and an address around some of the options.
inline std::vector<OptionCase> option_cases(const std::string& store, const std::string& addr) {
  return {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{store, addr, "--help"}, 0, ""},
      {{"--version"}, 2, "--version"},
      {{"--frobnicate"}, 2, "--frobnicate"},
      {{"-"}, 2, "-"},
      {{store, "--listen", addr}, 2, "--listen"},
  };
}

// Checks one run of `c.args`: its exit status (nullopt: still running), standard output and
// standard error, against the usage line (with its newline).
inline void expect_option_outcome(const OptionCase& c, std::optional<int> status, const std::string& out,
                                  const std::string& err, const std::string& usage) {
  EXPECT_EQ(status, c.status) << err;
  if (c.refused.empty()) {
    EXPECT_TRUE(out.starts_with(usage)) << out;
    EXPECT_GT(out.size(), usage.size()) << "the usage line alone";
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(out, "");
    EXPECT_TRUE(err.starts_with("Error: unknown option " + c.refused + " ")) << err;
    EXPECT_NE(err.find("\n" + usage), std::string::npos) << err;
  }
}

}  // namespace kovra::testing
