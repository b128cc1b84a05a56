#include "kovra/stor/chunkstore.h"

namespace kovra::stor {

Result<void> ChunkStore::restore_snapshot(const ChunkId&, const SnapId&) {
  return fail(StorError::unsupported(kRestoreSnapshotUnsupported));
}

}  // namespace kovra::stor
