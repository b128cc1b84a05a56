#include "kovra/stor_node/registry/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <string>
#include <vector>

#include "kovra/base/fs.h"
#include "kovra/base/unique_fd.h"

namespace kovra::stor_node {

std::filesystem::path checkpoint_dir(const std::filesystem::path& store_dir, const kovra::ChunkId& chunk,
                                     const kovra::Uuid& checkpoint) {
  return store_dir / chunk.to_string() / ".snap" / checkpoint.to_simple();
}

namespace {

std::optional<uint64_t> parse_u64(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v, 10);
  if (ec != std::errc() || p != word.data() + word.size()) return std::nullopt;
  return v;
}

}  // namespace

CheckpointState checkpoint_on_disk(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return {CheckpointState::Kind::Absent, 0};
  auto text = kovra::read_file(dir / ".taken-at");
  if (!text) return {CheckpointState::Kind::Torn, 0};
  std::istringstream words(*text);
  std::string version, number;
  if (!(words >> version >> number) || version != "v1") return {CheckpointState::Kind::Torn, 0};
  auto n = parse_u64(number);
  if (!n) return {CheckpointState::Kind::Torn, 0};
  return {CheckpointState::Kind::Witnessed, *n};
}

std::expected<void, std::error_code> write_checkpoint_witness(const std::filesystem::path& dir, uint64_t at_flush) {
  auto path = dir / ".taken-at";
  kovra::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text = "v1 " + std::to_string(at_flush) + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return kovra::sync_dir(dir);
}

std::expected<uint64_t, std::error_code> remove_checkpoint_dirs(const std::filesystem::path& store_dir,
                                                                const kovra::ChunkId& chunk,
                                                                const kovra::Uuid& checkpoint) {
  namespace fs = std::filesystem;
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(store_dir / chunk.to_string() / ".snap", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    auto parsed = kovra::Uuid::parse(it->path().filename().native());
    if (parsed && *parsed == checkpoint) dirs.push_back(it->path());
  }
  uint64_t removed = 0;
  std::error_code first;
  for (const auto& dir : dirs) {
    // The witness and the superblock go first: from then on no reader takes the directory for
    // a checkpoint, so none sees it with some of its extent files gone.
    std::error_code rm;
    for (const char* first : {".taken-at", "super"}) {
      if (!rm) fs::remove(dir / first, rm);
    }
    if (!rm) fs::remove_all(dir, rm);
    if (!rm) {
      ++removed;
    } else if (!first) {
      first = rm;
    }
  }
  if (first) return std::unexpected(first);
  return removed;
}

}  // namespace kovra::stor_node
