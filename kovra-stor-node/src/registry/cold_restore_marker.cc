/*
 * Keeps two per-chunk flags as empty files in the chunk's directory under the store, so a file's
 * presence is the whole state. Both public sets go through the same three helpers and differ only
 * in the file name they pass, so the flags are set and cleared independently. No lock is taken and
 * nothing is cached: each call goes to the disk.
 */
#include "kovra/stor_node/registry/cold_restore_marker.h"

#include <sys/stat.h>

#include <cerrno>

#include "kovra/base/fs.h"

namespace kovra::stor_node {

namespace fs = std::filesystem;

namespace {

bool has_marker(const fs::path& store_dir, const kovra::ChunkId& id, std::string_view name) {
  struct stat st {};
  // A symlink counts as present even when its target is gone; an lstat failure of whatever kind
  // reads as absent.
  return ::lstat((store_dir / id.to_string() / name).c_str(), &st) == 0;
}

std::expected<void, std::error_code> write_marker(const fs::path& store_dir, const kovra::ChunkId& id,
                                                  std::string_view name) {
  fs::path dir = store_dir / id.to_string();
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask can strip bits from mkdir's mode, so it is set again; a directory already there
    // keeps its own.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  } else if (errno != EEXIST) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (auto r = kovra::atomic_replace(dir / name, "", {.mode = 0600}); !r) return r;
  // Makes the chunk directory's own entry durable, also when it existed: an earlier call may have
  // stopped before this sync.
  return kovra::sync_dir(store_dir);
}

std::expected<bool, std::error_code> clear_marker(const fs::path& store_dir, const kovra::ChunkId& id,
                                                  std::string_view name) {
  fs::path dir = store_dir / id.to_string();
  std::error_code ec;
  // False without an error means there was nothing to remove.
  if (!fs::remove(dir / name, ec)) {
    if (ec) return std::unexpected(ec);
    return false;
  }
  // Without this sync a crash could bring the removed marker back.
  if (auto s = kovra::sync_dir(dir); !s) return std::unexpected(s.error());
  return true;
}

}  // namespace

bool has_cold_restore_marker(const fs::path& store_dir, const kovra::ChunkId& id) {
  return has_marker(store_dir, id, kColdRestoreMarker);
}
std::expected<void, std::error_code> write_cold_restore_marker(const fs::path& store_dir, const kovra::ChunkId& id) {
  return write_marker(store_dir, id, kColdRestoreMarker);
}
std::expected<bool, std::error_code> clear_cold_restore_marker(const fs::path& store_dir, const kovra::ChunkId& id) {
  return clear_marker(store_dir, id, kColdRestoreMarker);
}

bool has_levelling_marker(const fs::path& store_dir, const kovra::ChunkId& id) {
  return has_marker(store_dir, id, kLevellingMarker);
}
std::expected<void, std::error_code> write_levelling_marker(const fs::path& store_dir, const kovra::ChunkId& id) {
  return write_marker(store_dir, id, kLevellingMarker);
}
std::expected<bool, std::error_code> clear_levelling_marker(const fs::path& store_dir, const kovra::ChunkId& id) {
  return clear_marker(store_dir, id, kLevellingMarker);
}

}  // namespace kovra::stor_node
