/*
 * Keeps the node agent's last keep-set in one file of the store directory, as a magic line
 * followed by the serialized request. Saves replace the file whole, and loading checks the magic
 * before parsing the rest. The callers hold the keep-set mutex around saves and the removal of
 * leftovers, so neither disturbs the other.
 */
#include "kovra/stor_node/control/keep_set_file.h"

#include <cerrno>

#include <fmt/format.h>

#include "kovra/base/fs.h"

namespace kovra::stor_node {

namespace {

// The first line of the file: what it is and the layout of the rest (the serialized request).
constexpr std::string_view kMagic = "kovra-stor-noded keep-set v1\n";

}  // namespace

// own_chunks() also compares these bytes with the last saved ones, so the same chunks in another
// order count as a change.
std::string keep_set_bytes(const kovra::storage::OwnChunksRequest& keep) {
  std::string out(kMagic);
  std::string body;
  keep.SerializeToString(&body);
  out += body;
  return out;
}

std::string_view describe(KeepSetFileError kind) {
  switch (kind) {
    case KeepSetFileError::Unsafe: return "the saved keep-set cannot be read safely";
    case KeepSetFileError::Garbled: return "the saved keep-set holds no keep-set";
  }
  return "the saved keep-set cannot be used";
}

kovra::Result<std::optional<kovra::storage::OwnChunksRequest>, KeepSetFileError> load_keep_set(
    const std::filesystem::path& store_dir) {
  const auto path = store_dir / kKeepSetFile;
  auto data = kovra::read_small_file(path, kMaxKeepSetFileBytes);
  if (!data) {
    // No file is a normal state, not an error; other read failures become Unsafe, on which
    // load_saved_state() gives up, while Garbled only gets a warning.
    if (data.error().kind() == kovra::SmallFileError::Missing) return std::nullopt;
    return kovra::fail(KeepSetFileError::Unsafe, fmt::format("keep-set file {}: {}", path.string(), data.error().message()));
  }
  kovra::storage::OwnChunksRequest keep;
  // The magic is tested first so that the size subtraction cannot wrap on a shorter file. With its
  // 29 bytes, a 40-byte file leaves 11 to parse. kMaxKeepSetFileBytes must stay within int for the
  // cast.
  if (!data->starts_with(kMagic) || !keep.ParseFromArray(data->data() + kMagic.size(),
                                                         static_cast<int>(data->size() - kMagic.size()))) {
    return kovra::fail(KeepSetFileError::Garbled, fmt::format("keep-set file {}: not a saved keep-set", path.string()));
  }
  return keep;
}

std::expected<void, std::string> save_keep_set(const std::filesystem::path& store_dir, std::string_view bytes) {
  const auto path = store_dir / kKeepSetFile;
  // Mode 0600 leaves the file to its owner alone.
  if (auto saved = kovra::atomic_replace(path, bytes, {.mode = 0600}); !saved) {
    return std::unexpected(fmt::format("keep-set file {}: {}", path.string(), saved.error().message()));
  }
  return {};
}

std::expected<size_t, std::string> remove_stale_keep_set_saves(const std::filesystem::path& store_dir) {
  const auto path = store_dir / kKeepSetFile;
  auto removed = kovra::remove_replace_leftovers(path);
  if (!removed) return std::unexpected(fmt::format("keep-set file {}: {}", path.string(), removed.error().message()));
  return *removed;
}

}  // namespace kovra::stor_node
