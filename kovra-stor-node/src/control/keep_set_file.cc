#include "kovra/stor_node/control/keep_set_file.h"

#include <cerrno>

#include <fmt/format.h>

#include "kovra/base/fs.h"

namespace kovra::stor_node {

namespace {

// The first line of the file: what it is and the layout of the rest (the serialized request).
constexpr std::string_view kMagic = "kovra-stor-noded keep-set v1\n";

}  // namespace

std::string keep_set_bytes(const kovra::storage::OwnChunksRequest& keep) {
  std::string out(kMagic);
  std::string body;
  keep.SerializeToString(&body);
  out += body;
  return out;
}

std::expected<std::optional<kovra::storage::OwnChunksRequest>, std::string> load_keep_set(
    const std::filesystem::path& store_dir) {
  const auto path = store_dir / kKeepSetFile;
  auto data = kovra::read_file(path);
  if (!data) {
    if (data.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(fmt::format("keep-set file {}: {}", path.string(), data.error().message()));
  }
  kovra::storage::OwnChunksRequest keep;
  if (!data->starts_with(kMagic) || !keep.ParseFromString(data->substr(kMagic.size()))) {
    return std::unexpected(fmt::format("keep-set file {}: not a saved keep-set", path.string()));
  }
  return keep;
}

std::expected<void, std::string> save_keep_set(const std::filesystem::path& store_dir, std::string_view bytes) {
  const auto path = store_dir / kKeepSetFile;
  if (auto saved = kovra::atomic_replace(path, bytes, {.mode = 0600}); !saved) {
    return std::unexpected(fmt::format("keep-set file {}: {}", path.string(), saved.error().message()));
  }
  return {};
}

}  // namespace kovra::stor_node
