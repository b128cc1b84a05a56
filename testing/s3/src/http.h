// Blocking HTTP/1.1 plumbing shared by the S3 double and the fault proxy: whole sends, reads
// up to a length, and message heads taken off a receive buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/fd_io.h"

namespace kovra::testing::http {

// The head of one HTTP message: its bytes (through the blank line), its first line and its
// header fields (names in lower case, in the order sent).
struct Head {
  std::string bytes;
  std::string first_line;
  std::vector<std::pair<std::string, std::string>> fields;
  uint64_t content_length = 0;
  bool chunked = false;

  // The field's values joined by ",", or nothing when it is absent.
  std::optional<std::string> field(std::string_view lower_name) const;
};

using kovra::send_all;

std::string lower(std::string_view s);
std::string_view trim(std::string_view s);

// Reads into `buf` until it holds `want` bytes; false when the peer closed first.
bool fill(int fd, std::string& buf, uint64_t want);
// Takes one message head off the front of `buf`, reading more as needed; nothing when the peer
// closed first or the head is larger than 1 MiB.
std::optional<Head> read_head(int fd, std::string& buf);

}  // namespace kovra::testing::http
