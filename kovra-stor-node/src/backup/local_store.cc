#include "kovra/stor_node/backup/local_store.h"

#include <type_traits>

#include "kovra/stor/store.h"

namespace kovra::stor_node {

namespace {

// A store the engine hands back by value or behind a pointer, as a shared ChunkStore.
template <typename Opened>
std::shared_ptr<kovra::stor::ChunkStore> share(Opened&& opened) {
  using T = std::remove_cvref_t<Opened>;
  if constexpr (std::is_base_of_v<kovra::stor::ChunkStore, T>) {
    return std::make_shared<T>(std::forward<Opened>(opened));
  } else {
    return std::shared_ptr<kovra::stor::ChunkStore>(std::forward<Opened>(opened));
  }
}

}  // namespace

StoreOpener xfs_store_opener() {
  return [](const std::filesystem::path& dir) -> kovra::stor::Result<std::shared_ptr<kovra::stor::ChunkStore>> {
    auto opened = kovra::stor::XfsChunkStore::open_with_cap(dir, 4096);
    if (!opened) return std::unexpected(opened.error());
    return share(std::move(*opened));
  };
}

}  // namespace kovra::stor_node
