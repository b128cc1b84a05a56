#include "kovra_stor/chunkstore.h"

namespace kovra_stor {

Result<void> ChunkStore::restore_snapshot(const ChunkId&, const SnapId&) {
  return fail(StorError::unsupported(kRestoreSnapshotUnsupported));
}

}  // namespace kovra_stor
