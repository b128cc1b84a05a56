#include "kovra/stor_agent/control/flush_numbers.h"

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "kovra/base/fs.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent {

using kovra::stor::Result;
using kovra::stor::StorError;

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::manager";
constexpr std::string_view kVersion = "v1 ";

// The number of "v1 <n>\n" (the newline optional), or nothing.
std::optional<uint64_t> parse(std::string_view text) {
  if (!text.starts_with(kVersion)) return std::nullopt;
  text.remove_prefix(kVersion.size());
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<std::shared_ptr<ReservedFlushNumbers>> ReservedFlushNumbers::load(std::filesystem::path file, uint64_t step) {
  uint64_t reserved = 0;
  auto text = kovra::read_file(file);
  if (text) {
    auto n = parse(*text);
    if (!n) {
      return std::unexpected(StorError::invalid_argument(fmt::format(
          "flush-number reservation {} is malformed (it must hold \"v1 <number>\"): restore it from a backup, or "
          "write into it a number above every flush number the volume's replicas may hold",
          file.string())));
    }
    reserved = *n;
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        StorError::io(text.error().value(), fmt::format("cannot read flush-number reservation {}: {}", file.string(),
                                                        text.error().message())));
  }
  return std::shared_ptr<ReservedFlushNumbers>(
      new ReservedFlushNumbers(std::move(file), step == 0 ? 1 : step, reserved));
}

Result<uint64_t> ReservedFlushNumbers::next(uint64_t after) {
  std::lock_guard lock(mu_);
  const uint64_t above = std::max(after, last_);
  if (above == std::numeric_limits<uint64_t>::max()) {
    return std::unexpected(StorError::io(ERANGE, fmt::format("no flush number is left above {}", above)));
  }
  const uint64_t n = above + 1;
  if (n > reserved_) {
    const uint64_t upto = n > std::numeric_limits<uint64_t>::max() - (step_ - 1) ? std::numeric_limits<uint64_t>::max()
                                                                                   : n + (step_ - 1);
    if (auto saved = save(upto); !saved) return std::unexpected(saved.error());
  }
  last_ = n;
  return n;
}

Result<void> ReservedFlushNumbers::save(uint64_t reserved) {
  const std::filesystem::path dir = file_.parent_path();
  std::error_code ec;
  // The first reservation of this agent makes the directory, durably, before its file.
  if (!std::filesystem::exists(dir, ec)) {
    if (std::filesystem::create_directories(dir, ec); !ec) {
      if (auto synced = kovra::sync_dir(dir.parent_path()); !synced) ec = synced.error();
    }
  }
  if (!ec) {
    kovra::ReplaceOptions options;
    options.tmp_path = dir / ("." + file_.filename().string() + ".tmp");
    if (auto replaced = kovra::atomic_replace(file_, fmt::format("{}{}\n", kVersion, reserved), options); !replaced) {
      ec = replaced.error();
    }
  }
  if (ec) {
    if (!failing_) {
      kovra::tracing::error(kTarget,
                            "stor-agent: could not reserve flush numbers; the volume's flushes fail until a "
                            "reservation can be saved",
                            {{"file", file_.string()}, {"error", ec.message()}});
    }
    failing_ = true;
    return std::unexpected(StorError::io(
        ec.value(), fmt::format("could not reserve flush numbers in {}: {}", file_.string(), ec.message())));
  }
  failing_ = false;
  reserved_ = reserved;
  ++saves_;
  return {};
}

uint64_t ReservedFlushNumbers::reserved() const {
  std::lock_guard lock(mu_);
  return reserved_;
}

uint64_t ReservedFlushNumbers::saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

std::filesystem::path FlushReservations::file_of(const kovra::Uuid& volume_id) const {
  return dir_ / volume_id.to_simple();
}

Result<std::shared_ptr<ReservedFlushNumbers>> FlushReservations::of(const kovra::Uuid& volume_id) {
  std::lock_guard lock(mu_);
  if (auto it = loaded_.find(volume_id); it != loaded_.end()) return it->second;
  auto loaded = ReservedFlushNumbers::load(file_of(volume_id), step_);
  if (!loaded) return std::unexpected(loaded.error());
  loaded_.emplace(volume_id, *loaded);
  return std::move(*loaded);
}

}  // namespace kovra::stor_agent
