#include "kovra_stor/chunkstore.h"

namespace kovra_stor {

Result<void> ChunkStore::restore_snapshot(const ChunkId&, const SnapId&) {
  return fail(StorError::unsupported(std::string(kRestoreUnsupportedText)));
}

}  // namespace kovra_stor
