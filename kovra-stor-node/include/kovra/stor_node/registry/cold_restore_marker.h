// A cold restore's marker "<store>/<chunk>/.cold-restore": made durable before the chunk is
// created and removed once the restore has heard every extent from enough peers. A chunk that
// carries it is incomplete: it counts as missing (its restore is resumed at start-up and at the
// next keep-set push, never with a copy older than what it holds), is never served to a peer's
// repair, and no replica session reads, writes, repairs or flushes it.
//
// A levelling marker "<store>/<chunk>/.levelling": made durable before a coordinator's extent
// repair creates a chunk this node held no copy of, and removed by the next flush a session makes
// of it (the coordinator flushes only once its activation has levelled every extent). Until then
// the chunk answers its extent versions saying that they show no history of their own.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "kovra/base/chunk_id.h"

namespace kovra::stor_node {

inline constexpr std::string_view kColdRestoreMarker = ".cold-restore";

// Where a cold restore makes its copy: "<store>/.restoring/<chunk>", a store of its own beside
// the chunks, which no session, peer's repair or listing of the store's chunks sees. The copy is
// renamed into the store once whole, so a chunk is there whole or not at all. (A chunk of the
// store that carries the marker above was left by an earlier release, which copied in place; it
// is moved here and its restore resumed.)
inline constexpr std::string_view kRestoreStaging = ".restoring";
inline std::filesystem::path restore_staging(const std::filesystem::path& store_dir) {
  return store_dir / kRestoreStaging;
}

// True when the chunk's directory holds the marker (a symlink of that name counts too).
bool has_cold_restore_marker(const std::filesystem::path& store_dir, const kovra::ChunkId& id);

// Writes the marker durably (the file, the chunk directory and the store directory), making the
// chunk's directory (mode 0700, whatever the umask) when it is missing.
std::expected<void, std::error_code> write_cold_restore_marker(const std::filesystem::path& store_dir,
                                                               const kovra::ChunkId& id);

// Removes the marker durably; false when there was none.
std::expected<bool, std::error_code> clear_cold_restore_marker(const std::filesystem::path& store_dir,
                                                               const kovra::ChunkId& id);

inline constexpr std::string_view kLevellingMarker = ".levelling";
bool has_levelling_marker(const std::filesystem::path& store_dir, const kovra::ChunkId& id);
std::expected<void, std::error_code> write_levelling_marker(const std::filesystem::path& store_dir,
                                                            const kovra::ChunkId& id);
std::expected<bool, std::error_code> clear_levelling_marker(const std::filesystem::path& store_dir,
                                                            const kovra::ChunkId& id);

}  // namespace kovra::stor_node
