/*
 * Keeps each blob as one immutable file, a header with length and CRC followed by the payload, in
 * a directory per pg. New content goes to a synced temporary file, is renamed into place, and the
 * directory is synced before success is returned, so readers never meet a half-written blob under
 * its final name. put() takes no lock around the claim of an id and relies on the exclusive
 * rename. Each pg also has a floor number that fence() can only raise, kept in the file "epoch"
 * and cached in floors_.
 */
#include "kovra/stor_node/blobstore/disk_blob_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "kovra/base/crc32c.h"
#include "kovra/base/fs.h"

namespace kovra::stor_node::blobstore {

namespace fs = std::filesystem;
using obj_wire::os_error;
using obj_wire::StoreError;
using obj_wire::StoreErrorKind;

namespace {

// First four bytes of every blob file; with other values here, check_header would reject the files
// already stored.
constexpr uint8_t kMagic[4] = {'K', 'O', 'O', 'B'};

// Numbers the temporary files of this process.
std::atomic<uint64_t> temp_seq{0};

std::unexpected<StoreError> invalid(std::string text) {
  return std::unexpected(StoreError(StoreErrorKind::InvalidData, std::move(text)));
}

// Each byte is widened to uint32_t before shifting, since a plain uint8_t would become a signed
// int and a shift by 24 could reach its sign bit. Bytes 01 02 00 00 give 513.
uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }

// Layout: magic at 0, version at 4, zeros at 5 to 7, CRC at 8, payload length at 12, both numbers
// little-endian. A CRC of 0x11223344 is stored as 44 33 22 11. check_header must read the same
// offsets.
std::array<uint8_t, kHeaderSize> encode_header(uint32_t crc, uint64_t length) {
  std::array<uint8_t, kHeaderSize> h{};
  std::memcpy(h.data(), kMagic, 4);
  h[4] = kBlobVersion;
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
  for (int i = 0; i < 8; ++i) h[12 + i] = static_cast<uint8_t>(length >> (8 * i));
  return h;
}

// Reads up to `len` bytes at `offset`; fewer only at the end of the file.
StoreResult<size_t> read_at(int fd, uint8_t* dst, size_t len, off_t offset) {
  size_t done = 0;
  while (done < len) {
    // The explicit offset leaves the file position alone, so get() can read header and payload
    // through one descriptor without seeking.
    ssize_t n = ::pread(fd, dst + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Opens a file for reading; an invalid descriptor when it does not exist.
StoreResult<UniqueFd> open_existing(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd && errno != ENOENT) return std::unexpected(os_error(errno));
  return fd;
}

// Checks a header's magic and version; {length, crc} on success.
StoreResult<BlobStat> check_header(const uint8_t* h) {
  if (std::memcmp(h, kMagic, 4) != 0) return invalid("not a blob file (bad magic)");
  if (h[4] != kBlobVersion) return invalid(fmt::format("blob version {}", h[4]));
  return BlobStat{le64(h + 12), le32(h + 8)};
}

// The floor file's text as a number: surrounding white space ignored, an optional
// leading '+'; anything else reads as 0.
uint64_t parse_floor(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // from_chars accepts no plus sign, so it is dropped here: " +42\n" gives 42, while "12x" gives 0
  // because parsing stops before the end.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

struct DirEntry {
  std::string name;
  bool is_dir;
};

// The entries of a directory but "." and "..", in directory order; the errno on failure.
std::expected<std::vector<DirEntry>, int> read_dir(const fs::path& path) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> dir(::opendir(path.c_str()));
  if (!dir) return std::unexpected(errno);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return std::unexpected(errno);
      return out;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type, so the inode is asked instead. Links are not
    // followed, and an entry that cannot be examined counts as no directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
}

}  // namespace

// A missing file gives nullopt, not an error, which lets put() and list() tell an absent blob from
// a damaged one. The payload is not looked at, so a length or CRC that disagrees with it shows up
// in get() alone.
StoreResult<std::optional<BlobStat>> read_header(const fs::path& path) {
  auto fd = open_existing(path);
  if (!fd) return std::unexpected(fd.error());
  if (!*fd) return std::nullopt;
  uint8_t h[kHeaderSize];
  auto n = read_at(fd->get(), h, sizeof h, 0);
  if (!n) return std::unexpected(n.error());
  if (*n < kHeaderSize) return invalid("truncated blob file");
  auto st = check_header(h);
  if (!st) return std::unexpected(st.error());
  return *st;
}

DiskBlobStore::DiskBlobStore(fs::path root, std::shared_ptr<BlobDisk> disk)
    : root_(std::move(root)), disk_(std::move(disk)) {}

StoreResult<std::shared_ptr<DiskBlobStore>> DiskBlobStore::open(const fs::path& store_dir,
                                                                std::shared_ptr<BlobDisk> disk) {
  // An absolute root stays valid if the working directory changes, and gives ensure_dir a chain of
  // parents that ends at the file system root.
  std::shared_ptr<DiskBlobStore> store(new DiskBlobStore(fs::absolute(store_dir) / "blobs", std::move(disk)));
  if (auto made = store->ensure_dir(store->root_); !made) return std::unexpected(made.error());
  return store;
}

fs::path DiskBlobStore::pg_dir(uint32_t pg) const { return root_ / fmt::format("pg-{}", pg); }

// The first two characters of the id name a subdirectory, which keeps single directories smaller:
// an id starting with 3f in pg 7 lies in pg-7/3f/.
fs::path DiskBlobStore::blob_path(uint32_t pg, const Uuid& blob) const {
  std::string id = blob.to_simple();
  return pg_dir(pg) / id.substr(0, 2) / (id + ".blob");
}

// Creates a directory and its missing ancestors from the top down, and remembers it in
// durable_dirs_ only after the parent is synced. The mutex is not held during disk work; two
// threads may do the same directory at once, which is harmless because make_dir accepts an
// existing one.
StoreResult<void> DiskBlobStore::ensure_dir(const fs::path& dir) {
  {
    std::lock_guard lock(dirs_mu_);
    if (durable_dirs_.contains(dir.string())) return {};
  }
  fs::path parent = dir.parent_path();
  if (parent != dir) {
    // Below the root, a parent is visited even if it exists, because it may not be durable yet.
    // Above the root, the climb stops at the first parent that exists.
    bool inside = parent.string().starts_with(root_.string());
    std::error_code ec;
    if (inside || !fs::exists(parent, ec)) {
      if (auto made = ensure_dir(parent); !made) return made;
    }
  }
  if (auto made = disk_->make_dir(dir); !made) return std::unexpected(made.error());
  // Synced whether this call created it or not: another writer may have created it
  // a moment ago and not yet made it durable.
  if (parent != dir) {
    if (auto synced = disk_->sync_dir(parent); !synced) return synced;
  }
  std::lock_guard lock(dirs_mu_);
  durable_dirs_.insert(dir.string());
  return {};
}

// Writes the parts in order to a new file in the target directory, so the later rename stays
// within one directory. Process id and counter keep names apart, as in "epoch.812.0.tmp", and the
// ending makes list() pass over leftovers. On success the file is synced and closed, and the
// caller must rename or remove it.
StoreResult<fs::path> DiskBlobStore::write_temp(const fs::path& dir, std::string_view name,
                                                std::initializer_list<std::span<const uint8_t>> parts) {
  fs::path temp = dir / fmt::format("{}.{}.{}.tmp", name, ::getpid(), temp_seq.fetch_add(1));
  auto fd = disk_->create_file(temp);
  if (!fd) return std::unexpected(fd.error());
  // Gathers the first failure of any step in one place, so a single cleanup below serves them all.
  auto written = [&]() -> StoreResult<void> {
    for (auto part : parts)
      if (auto w = disk_->write(fd->get(), part); !w) return w;
    if (auto s = disk_->sync_file(fd->get()); !s) return s;
    return disk_->close_file(std::move(*fd));
  }();
  if (!written) {
    fd->reset();
    (void)disk_->remove_file(temp);
    return std::unexpected(written.error());
  }
  return temp;
}

// Stores a blob once and returns its CRC. Repeating a put with the same data succeeds with the
// same CRC; differing data for the id gives AlreadyExists and leaves the stored blob as it was.
StoreResult<uint32_t> DiskBlobStore::put(uint32_t pg, const Uuid& blob, std::span<const uint8_t> data) {
  const uint32_t crc = kovra::crc32c(data);
  const fs::path path = blob_path(pg, blob);
  const fs::path shard = path.parent_path();
  const BlobStat mine{data.size(), crc};
  auto immutable = [] {
    return std::unexpected(
        StoreError(StoreErrorKind::AlreadyExists, "blob is immutable — differing bytes for an existing blob id"));
  };
  // An existing blob answers a repeated put. Its directory entry is synced first: the
  // writer that placed it may not have done so yet.
  auto settle_existing = [&](const BlobStat& found) -> StoreResult<uint32_t> {
    // The comparison uses the size and CRC from the stored header, without reading the stored
    // payload.
    if (found != mine) return immutable();
    if (auto s = disk_->sync_dir(shard); !s) return std::unexpected(s.error());
    return crc;
  };

  // This check spares a repeated put the temporary file. It does not reserve the id, which another
  // writer can still take before the rename.
  auto existing = read_header(path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return settle_existing(**existing);

  if (auto made = ensure_dir(shard); !made) return std::unexpected(made.error());
  auto header = encode_header(crc, data.size());
  auto temp = write_temp(shard, blob.to_simple(), {header, data});
  if (!temp) return std::unexpected(temp.error());

  // Claim the id with an exclusive rename; on a conflict compare with the winner.
  for (int attempt = 0;; ++attempt) {
    auto placed = disk_->rename_noreplace(*temp, path);
    if (!placed) {
      (void)disk_->remove_file(*temp);
      return std::unexpected(placed.error());
    }
    if (*placed) break;
    auto winner = read_header(path);
    // The loop ends here if the winner's header cannot be read, if a winner is found, or on the
    // ninth try, counted from 0 to 8. The temporary file is dropped in each case, and running out
    // of tries gives EEXIST.
    if (!winner || *winner || attempt == 8) {
      (void)disk_->remove_file(*temp);
      if (!winner) return std::unexpected(winner.error());
      if (!*winner) return std::unexpected(os_error(EEXIST));
      return settle_existing(**winner);
    }
    // The other blob was deleted in between: try again.
  }
  // If this sync fails, the blob is already in place; a repeated put finds it and syncs the
  // directory again through settle_existing.
  if (auto s = disk_->sync_dir(shard); !s) return std::unexpected(s.error());
  return crc;
}

// Returns the payload only after its length and CRC match the header; a missing blob is nullopt.
StoreResult<std::optional<std::vector<uint8_t>>> DiskBlobStore::get(uint32_t pg, const Uuid& blob) {
  auto fd = open_existing(blob_path(pg, blob));
  if (!fd) return std::unexpected(fd.error());
  if (!*fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error(errno));
  auto size = static_cast<uint64_t>(st.st_size);
  uint8_t h[kHeaderSize];
  auto n = read_at(fd->get(), h, sizeof h, 0);
  if (!n) return std::unexpected(n.error());
  if (size < kHeaderSize || *n < kHeaderSize) return invalid("truncated blob file");
  auto header = check_header(h);
  if (!header) return std::unexpected(header.error());
  // Checked before the buffer is allocated, so a damaged length field cannot ask for more memory
  // than the file's own size.
  if (size - kHeaderSize != header->size) return invalid("blob length mismatch");

  std::vector<uint8_t> payload(header->size);
  auto got = read_at(fd->get(), payload.data(), payload.size(), kHeaderSize);
  if (!got) return std::unexpected(got.error());
  // Catches a file that became shorter after fstat measured it.
  if (*got != payload.size()) return invalid("blob length mismatch");
  uint32_t crc = kovra::crc32c(payload);
  if (crc != header->crc)
    return invalid(fmt::format("blob crc mismatch on read: {:08x} != {:08x} (bit rot)", crc, header->crc));
  return payload;
}

StoreResult<std::optional<BlobStat>> DiskBlobStore::stat(uint32_t pg, const Uuid& blob) {
  return read_header(blob_path(pg, blob));
}

StoreResult<bool> DiskBlobStore::remove(uint32_t pg, const Uuid& blob) {
  fs::path path = blob_path(pg, blob);
  auto removed = disk_->remove_file(path);
  if (!removed) return removed;
  // A removal is answered only once it survives a crash.
  if (*removed) {
    if (auto s = disk_->sync_dir(path.parent_path()); !s) return std::unexpected(s.error());
  }
  return removed;
}

StoreResult<std::vector<BlobEntry>> DiskBlobStore::list(uint32_t pg) {
  std::vector<BlobEntry> out;
  fs::path dir = pg_dir(pg);
  auto shards = read_dir(dir);
  if (!shards) {
    // A pg directory appears with its first put or raised floor, so its absence means an empty
    // list.
    if (shards.error() == ENOENT) return out;
    return std::unexpected(os_error(shards.error()));
  }
  for (const DirEntry& shard : *shards) {
    if (!shard.is_dir) continue;  // the epoch file, temporaries, strays
    auto files = read_dir(dir / shard.name);
    if (!files) return std::unexpected(os_error(files.error()));
    for (const DirEntry& file : *files) {
      std::string_view name = file.name;
      if (!name.ends_with(".blob")) continue;
      // Cuts the five characters of ".blob"; a name whose rest is no valid id is skipped.
      auto id = Uuid::parse(name.substr(0, name.size() - 5));
      if (!id) continue;
      auto header = read_header(dir / shard.name / file.name);
      // One unreadable or damaged header fails the whole listing, so a caller never takes a
      // partial list for a complete one.
      if (!header) return std::unexpected(header.error());
      if (!*header) continue;  // removed meanwhile
      out.push_back({*id, (*header)->size, (*header)->crc});
    }
  }
  return out;
}

StoreResult<uint64_t> DiskBlobStore::read_floor(uint32_t pg) {
  auto text = kovra::read_file(pg_dir(pg) / "epoch");
  if (!text) {
    // No file means no floor was ever stored, which counts as 0.
    if (text.error() == std::errc::no_such_file_or_directory) return 0;
    return std::unexpected(os_error(text.error().value()));
  }
  return parse_floor(*text);
}

// Raises the pg's floor to epoch if that is higher and returns the floor now in force. With a
// floor of 7, fence(5) returns 7 and writes nothing, while fence(9) stores 9 first. The lock is
// held through the disk work, so two concurrent raises cannot leave the lower number in the file.
StoreResult<uint64_t> DiskBlobStore::fence(uint32_t pg, uint64_t epoch) {
  std::lock_guard lock(floor_mu_);
  uint64_t current;
  if (auto it = floors_.find(pg); it != floors_.end()) {
    current = it->second;
  } else {
    auto read = read_floor(pg);
    if (!read) return read;
    current = *read;
  }
  const uint64_t floor = std::max(current, epoch);
  if (current < epoch) {
    // The new floor is durable before anyone is told about it.
    fs::path dir = pg_dir(pg);
    if (auto made = ensure_dir(dir); !made) return std::unexpected(made.error());
    std::string text = std::to_string(floor);
    auto temp = write_temp(dir, "epoch", {std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())});
    if (!temp) return std::unexpected(temp.error());
    // Unlike a blob, the epoch file is meant to be replaced, and the rename shows readers either
    // the old number or the new one.
    if (auto moved = disk_->rename_replace(*temp, dir / "epoch"); !moved) {
      (void)disk_->remove_file(*temp);
      return std::unexpected(moved.error());
    }
    if (auto s = disk_->sync_dir(dir); !s) return std::unexpected(s.error());
  }
  // Reached only once the disk steps succeeded, so the cache never runs ahead of them. An
  // unchanged floor is cached too, which saves later calls from reading the file.
  floors_[pg] = floor;
  return floor;
}

}  // namespace kovra::stor_node::blobstore
