#include "kovra/stor_node/registry/cold_restore_marker.h"

#include <sys/stat.h>

namespace kovra::stor_node {

bool has_cold_restore_marker(const std::filesystem::path& store_dir, const kovra::ChunkId& id) {
  struct stat st {};
  return ::lstat((store_dir / id.to_string() / kColdRestoreMarker).c_str(), &st) == 0;
}

}  // namespace kovra::stor_node
