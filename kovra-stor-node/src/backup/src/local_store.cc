#include "kovra_stor_node/local_store.h"

#include <type_traits>

#include "kovra_stor/store.h"

namespace kovra_stor_node {

namespace {

// A store the engine hands back by value or behind a pointer, as a shared ChunkStore.
template <typename Opened>
std::shared_ptr<kovra_stor::ChunkStore> share(Opened&& opened) {
  using T = std::remove_cvref_t<Opened>;
  if constexpr (std::is_base_of_v<kovra_stor::ChunkStore, T>) {
    return std::make_shared<T>(std::forward<Opened>(opened));
  } else {
    return std::shared_ptr<kovra_stor::ChunkStore>(std::forward<Opened>(opened));
  }
}

}  // namespace

StoreOpener xfs_store_opener() {
  return [](const std::filesystem::path& dir) -> kovra_stor::Result<std::shared_ptr<kovra_stor::ChunkStore>> {
    auto opened = kovra_stor::XfsChunkStore::open_with_cap(dir, 4096);
    if (!opened) return std::unexpected(opened.error());
    return share(std::move(*opened));
  };
}

}  // namespace kovra_stor_node
