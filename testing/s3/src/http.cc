/*
 * Reads HTTP/1.1 messages from a blocking socket through a buffer that the caller keeps between
 * calls. read_head cuts one head off its front and leaves whatever arrived after it; fill then
 * tops the buffer up to the body's length, and the caller has to erase the body before it asks for
 * the next head.
 */
#include "http.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>

namespace kovra::testing::http {

std::optional<std::string> Head::field(std::string_view lower_name) const {
  std::optional<std::string> out;
  for (const auto& [name, value] : fields) {
    if (name != lower_name) continue;
    out = out ? *out + "," + value : value;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Bytes already in `buf` count towards `want`, and it may end up holding more; the surplus belongs
// to the next message.
bool fill(int fd, std::string& buf, uint64_t want) {
  char chunk[65536];
  while (buf.size() < want) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

std::optional<Head> read_head(int fd, std::string& buf) {
  char chunk[65536];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > (1 << 20)) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
  Head h;
  h.bytes = buf.substr(0, end + 4);
  buf.erase(0, end + 4);
  size_t line_end = h.bytes.find("\r\n");
  h.first_line = h.bytes.substr(0, line_end);
  // `end` is where the last header line's CRLF starts, so find succeeds on each pass; a head
  // without fields begins past `end` and skips the loop.
  for (size_t at = line_end + 2; at < end;) {
    size_t next = h.bytes.find("\r\n", at);
    std::string_view line = std::string_view(h.bytes).substr(at, next - at);
    at = next + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (name == "content-length") {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), h.content_length);
      // The value must be digits to its end: "12x" or a number that overflows refuses the whole
      // head.
      if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
    }
    if (name == "transfer-encoding" && lower(value) != "identity") h.chunked = true;
    h.fields.emplace_back(std::move(name), std::move(value));
  }
  return h;
}

}  // namespace kovra::testing::http
