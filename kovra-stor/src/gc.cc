/*
 * Finds the chunk directories lying directly under a store directory, and tells whether one of
 * them holds a rollback marker. Both functions go by names and by the presence of a file; they
 * open and decode none. A store directory that does not exist gives an empty list, while other
 * listing errors fail the call.
 */
#include "kovra/stor/gc.h"

#include <sys/stat.h>

#include "kovra/stor/index.h"

namespace kovra::stor::gc {
namespace {

// Only the chunk directory form: 32 lowercase hex digits.
bool chunk_dir_name(const std::string& name) {
  if (name.size() != 32) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Result<std::vector<ChunkId>> list_chunk_ids(const std::filesystem::path& store_dir) {
  namespace fs = std::filesystem;
  std::vector<ChunkId> out;
  std::error_code ec;
  fs::directory_iterator it(store_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail(StorError::io(ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(StorError::io(ec.value()));
    const fs::directory_entry& entry = *it;
    bool dir = entry.is_directory(ec);  // resolves an unknown entry type through its metadata
    if (ec) return fail(StorError::io(ec.value()));
    if (!dir) continue;
    const std::string name = entry.path().filename().string();
    if (!chunk_dir_name(name)) continue;
    struct stat st {};
    if (::stat((entry.path() / kSuperName).c_str(), &st) != 0) continue;
    auto id = ChunkId::parse(name);
    if (id) out.push_back(*id);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and its error
  // is seen here, not inside the loop.
  if (ec) return fail(StorError::io(ec.value()));
  return out;
}

bool has_pending_restore(const std::filesystem::path& store_dir, const ChunkId& chunk) {
  struct stat st {};
  return ::stat((store_dir / chunk.to_string() / kRestoreName).c_str(), &st) == 0;
}

}  // namespace kovra::stor::gc
