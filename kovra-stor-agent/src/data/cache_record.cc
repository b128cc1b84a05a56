#include "kovra/stor_agent/data/cache_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kovra/base/error.h"

namespace kovra::stor_agent {

namespace {

constexpr uint64_t kMagic = 0x4548'4341'4352'564bULL;  // "KVRCACHE" as little-endian bytes
constexpr uint32_t kVersion = 1;

struct FileLayout {
  uint64_t magic;
  uint32_t version;
  uint32_t pad;
  CacheState state;
  uint64_t inode;  // of the file the record was made in (0: made before the record kept it)
  uint64_t front_end_pid;    // the front-end process of the last rings served (0: unknown)
  uint64_t front_end_start;  // its start time in clock ticks after boot
};
static_assert(sizeof(FileLayout) == 64);

using vhost_user::load_field;
using vhost_user::MappedFile;
using vhost_user::remove_record_file;
using vhost_user::store_field;

kovra::stor::StorError fault(const std::filesystem::path& path, std::string_view what, int err) {
  return kovra::stor::StorError::io(err, fmt::format("cache record {}: {}: {}", path.string(), what,
                                                     kovra::errno_text(err)));
}

}  // namespace

std::filesystem::path CacheRecord::path_beside(const std::filesystem::path& socket_path) {
  std::filesystem::path p = socket_path;
  return p.replace_extension(".cache");
}

kovra::stor::Result<std::unique_ptr<CacheRecord>> CacheRecord::open(const std::filesystem::path& path) {
  std::unique_ptr<CacheRecord> r(new CacheRecord());
  auto mapped = MappedFile::open(path, sizeof(FileLayout));
  if (!mapped) {
    if (mapped.error().foreign()) {
      return std::unexpected(kovra::stor::StorError::io(
          EINVAL, fmt::format("cache record {}: {}", path.string(), mapped.error().step)));
    }
    return std::unexpected(fault(path, mapped.error().step, mapped.error().err));
  }
  if (*mapped == nullptr) return nullptr;
  r->file_ = std::move(*mapped);
  auto* file = static_cast<FileLayout*>(r->file_->data());
  r->state_ = &file->state;
  const uint64_t inode = r->file_->inode();
  const uint64_t stamp = load_field(file->inode);
  // A record copied from elsewhere (another volume's, or this one's at another time) lies in
  // another file than the one it was made in.
  const bool whole = !r->file_->resized() && load_field(file->magic) == kMagic &&
                     load_field(file->version) == kVersion && (stamp == 0 || stamp == inode);
  if (!whole) {
    // Nothing is known of what an earlier serving left: lost. Whole before its magic is, so a kill
    // meanwhile leaves a file that is again not whole.
    r->previous_ = r->file_->created() ? Previous::None : Previous::Unreadable;
    store_field(file->magic, uint64_t{0});
    store_field(file->state.lost, uint32_t{1});
    store_field(file->state.completed, uint64_t{0});
    store_field(file->state.settled, uint64_t{0});
    store_field(file->state.left, uint32_t{1});
    store_field(file->front_end_pid, uint64_t{0});
    store_field(file->front_end_start, uint64_t{0});
    store_field(file->inode, inode);
    store_field(file->version, kVersion);
    store_field(file->magic, kMagic);
    return r;
  }
  if (stamp == 0) store_field(file->inode, inode);
  if (load_field(file->state.completed) > load_field(file->state.settled)) {
    // A completed write that no flush covered: gone with the sessions that held it.
    store_field(file->state.lost, uint32_t{1});
  }
  r->previous_ = load_field(file->state.lost) != 0 ? Previous::SaidLost : Previous::Kept;
  return r;
}

kovra::stor::Result<void> CacheRecord::remove(const std::filesystem::path& path) {
  if (auto removed = remove_record_file(path); !removed) return std::unexpected(fault(path, "remove", removed.error()));
  return {};
}

void CacheRecord::unlock() { file_->unlock(); }

std::pair<uint64_t, uint64_t> CacheRecord::front_end() const {
  const auto* file = static_cast<const FileLayout*>(file_->data());
  return {load_field(file->front_end_pid), load_field(file->front_end_start)};
}

void CacheRecord::set_front_end(std::pair<uint64_t, uint64_t> process) {
  auto* file = static_cast<FileLayout*>(file_->data());
  // The start time first: a kill between the two stores leaves a pair that names no process.
  store_field(file->front_end_start, process.second);
  store_field(file->front_end_pid, process.first);
}

CacheRecord::~CacheRecord() = default;

}  // namespace kovra::stor_agent
