/*
 * Serves file operations from two name maps in a shared SimFs: changes go to the live map and to a
 * journal, and sync_dir replays the journal into the durable map. File contents follow the same
 * split inside each inode, where datasync copies the dirty pages and the size to their durable
 * counterparts. Operations that can fail first pass through step, which counts them and injects
 * the armed fault. power_cut then rebuilds the live state from the durable one plus random
 * survivors. The SimFs mutex guards these maps and is not recursive, so helpers that run under it
 * must not lock it again.
 */
#include "kovra/stor/testing/sim_backend.h"

#include <algorithm>
#include <cstring>

namespace kovra::stor::testing {
namespace {

// Gives a name its map key: "a/" and "a" become the same key. An empty result stands for the root,
// which exists without an entry.
std::string norm(std::string_view name) {
  std::string s(name);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
// "a/b/c" gives "a/b", and "a" gives the empty string, which callers take as the root.
std::string parent_of(const std::string& p) {
  auto pos = p.rfind('/');
  return pos == std::string::npos ? std::string() : p.substr(0, pos);
}
// The slash test keeps siblings apart: "ab" starts with "a", but its character at index 1 is 'b',
// so it is not under "a".
bool under(const std::string& p, const std::string& dir) {
  return p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/');
}
void erase_tree(std::map<std::string, SimFs::Entry>& m, const std::string& p) {
  for (auto it = m.begin(); it != m.end();) it = under(it->first, p) ? m.erase(it) : std::next(it);
}
// Replays one journalled change on a name map. Entries share the inode pointer, so the live and
// durable maps name the same inode, and only its page sets tell written from durable. A rename
// whose source is absent does nothing.
void apply_op(std::map<std::string, SimFs::Entry>& m, const SimFs::MetaOp& op) {
  switch (op.kind) {
    case SimFs::MetaOp::Create: m[op.a] = SimFs::Entry{false, op.inode}; break;
    case SimFs::MetaOp::Mkdir: m[op.a] = SimFs::Entry{true, nullptr}; break;
    case SimFs::MetaOp::Remove: erase_tree(m, op.a); break;
    case SimFs::MetaOp::Rename: {
      auto it = m.find(op.a);
      if (it == m.end()) break;
      // Copied before the erase, which invalidates the iterator.
      auto e = it->second;
      m.erase(it);
      m[op.b] = e;
      break;
    }
  }
}

// Holds the inode itself rather than its path, so an open file stays readable and writable after
// its name is removed or replaced.
class SimFile final : public BackendFile {
 public:
  SimFile(std::shared_ptr<SimFs> fs, std::shared_ptr<SimFs::Inode> inode, uint32_t slot, std::string name)
      : fs_(std::move(fs)), inode_(std::move(inode)), slot_(slot), name_(std::move(name)) {}
  ~SimFile() override {
    // The destructor takes the file system's lock, so a file must not be destroyed by a thread
    // that already holds it.
    std::lock_guard lock(fs_->mu);
    --fs_->open_files;
  }
  SimFile(const SimFile&) = delete;
  SimFile& operator=(const SimFile&) = delete;

  uint64_t align() const override { return 4096; }
  uint32_t fixed_slot() const override { return slot_; }

  IoResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buffer) override {
    // Unaligned requests are refused before step and so do not use up an operation number.
    if (offset % 4096 || buffer.size() % 4096) return io_fail(EINVAL, "unaligned O_DIRECT op");
    bool short_read = false;
    std::lock_guard lock(fs_->mu);
    if (auto e = fs_->step(true, &short_read)) return std::unexpected(*e);
    return read_fully(buffer, 4096, [&](uint64_t at, std::span<uint8_t> dst) -> IoResult<uint64_t> {
      uint64_t pos = offset + at;
      // Zero bytes tells read_fully that the file has ended.
      if (pos >= inode_->size) return 0;
      uint64_t n = std::min<uint64_t>(dst.size(), inode_->size - pos);
      if (short_read && n > 4096) {
        // Halves the request and rounds down to whole pages: 12288 bytes become 6144, then 4096.
        // The n > 4096 test above keeps the result from reaching 0, which would look like end of
        // file. Clearing the flag lets the following part read in full.
        n = n / 2 / 4096 * 4096;  // the kernel handing back part of the request
        short_read = false;
      }
      for (uint64_t i = 0; i < n; i += 4096) {
        auto it = inode_->pages.find((pos + i) / 4096);
        // A page missing from the map is a hole and reads as zeroes.
        if (it == inode_->pages.end()) std::memset(dst.data() + i, 0, 4096);
        else std::memcpy(dst.data() + i, it->second.data(), 4096);
      }
      return n;
    });
  }
  IoResult<void> write_at(uint64_t offset, std::span<const uint8_t> data) override {
    if (offset % 4096 || data.size() % 4096) return io_fail(EINVAL, "unaligned O_DIRECT op");
    std::lock_guard lock(fs_->mu);
    if (auto e = fs_->step(false, nullptr)) return std::unexpected(*e);
    for (uint64_t i = 0; i < data.size(); i += 4096) {
      inode_->pages[(offset + i) / 4096].assign(data.begin() + i, data.begin() + i + 4096);
      // The dirty mark is what makes datasync copy the page and power_cut gamble on it.
      inode_->dirty.insert((offset + i) / 4096);
    }
    // One log line per call, with the first page only: three pages written at offset 8192 are
    // noted as page 2.
    note("write", offset / 4096);
    inode_->size = std::max(inode_->size, offset + data.size());
    return {};
  }
  // Makes the contents durable, not the name: a new file also needs sync_dir before it is certain
  // to survive a power cut.
  IoResult<void> datasync() override {
    std::lock_guard lock(fs_->mu);
    if (auto e = fs_->step(false, nullptr)) return std::unexpected(*e);
    for (uint64_t p : inode_->dirty) {
      auto it = inode_->pages.find(p);
      // A dirty page that is no longer in the map was punched or cut off, so its durable copy goes
      // too; otherwise the old bytes could return after a power cut.
      if (it == inode_->pages.end()) inode_->durable_pages.erase(p);
      else inode_->durable_pages[p] = it->second;
    }
    inode_->dirty.clear();
    inode_->durable_size = inode_->size;
    if (fs_->logging) fs_->log.push_back("sync " + name_);
    return {};
  }
  IoResult<void> punch_hole(uint64_t offset, uint64_t length) override {
    std::lock_guard lock(fs_->mu);
    if (auto e = fs_->step(false, nullptr)) return std::unexpected(*e);
    // With offset and length both 8192, pages 2 and 3 are dropped. The file's size stays as it
    // was.
    for (uint64_t p = offset / 4096; p < (offset + length) / 4096; ++p) {
      inode_->pages.erase(p);
      inode_->dirty.insert(p);
    }
    note("punch", offset / 4096);
    return {};
  }
  // Counts pages present, so holes cost nothing. It does not go through step and therefore neither
  // moves the operation count nor fails.
  IoResult<uint64_t> allocated_bytes() override {
    std::lock_guard lock(fs_->mu);
    return inode_->pages.size() * 4096;
  }
  IoResult<void> set_len(uint64_t length) override {
    std::lock_guard lock(fs_->mu);
    if (auto e = fs_->step(false, nullptr)) return std::unexpected(*e);
    inode_->size = length;
    // Rounding up keeps the page that holds the new end: length 5000 gives 9095 / 4096 = 2, so
    // page 1 stays and pages from 2 on go. Growing the file only leaves a hole.
    for (auto it = inode_->pages.lower_bound((length + 4095) / 4096); it != inode_->pages.end();) {
      inode_->dirty.insert(it->first);
      it = inode_->pages.erase(it);
    }
    return {};
  }
  std::shared_ptr<SimFs::Inode> inode() const { return inode_; }

 private:
  std::shared_ptr<SimFs> fs_;
  // Called with the file system's lock held.
  void note(const char* what, uint64_t page) {
    if (fs_->logging) fs_->log.push_back(std::string(what) + " " + name_ + " " + std::to_string(page));
  }

  std::shared_ptr<SimFs::Inode> inode_;
  uint32_t slot_;
  std::string name_;
};

}  // namespace

void SimFs::arm(uint64_t n, Fault fault, int err) {
  std::lock_guard lock(mu);
  // With 10 operations done and n = 1, this gives 11, the number step reaches on the very next
  // call.
  armed_at_ = ops_ + n;
  fault_ = fault;
  err_ = err;
  fired_ = false;
  dead_ = false;
}

// Leaves fired_ alone, so a test can still ask afterwards whether the fault went off.
void SimFs::disarm() {
  std::lock_guard lock(mu);
  fault_ = Fault::None;
  dead_ = false;
}

// The caller must hold the lock. Operations refused because the power is off are not counted. An
// armed fault fires once, since the count then moves past armed_at_.
std::optional<IoError> SimFs::step(bool is_read, bool* short_read) {
  if (dead_) return IoError::from_errno(EIO);
  ++ops_;
  if (fault_ == Fault::None || ops_ != armed_at_) return std::nullopt;
  fired_ = true;
  switch (fault_) {
    case Fault::Error: return IoError::from_errno(err_);
    // From here on every step fails with EIO, but nothing is lost yet; the losses happen when the
    // test calls power_cut, which also brings the file system back.
    case Fault::PowerCut: dead_ = true; return IoError::from_errno(EIO);
    case Fault::ShortRead:
      // list_dir counts as a read but passes no flag to set, so it also pushes the fault on to the
      // next operation.
      if (is_read && short_read) {
        *short_read = true;
      } else {  // only reads can be short: the next read gets it
        ++armed_at_;
        fired_ = false;
      }
      return std::nullopt;
    case Fault::None: break;
  }
  return std::nullopt;
}

void SimFs::power_cut(uint64_t seed) {
  std::lock_guard lock(mu);
  std::mt19937_64 rng(seed);
  // Namespace: a random prefix of the uncommitted journal survives.
  size_t keep = journal.empty() ? 0 : rng() % (journal.size() + 1);
  // With three entries in the journal, keep is 0 to 3. Only a prefix is applied, so a later change
  // never survives without the earlier ones.
  for (size_t i = 0; i < keep; ++i) apply_op(durable, journal[i]);
  journal.clear();
  live = durable;
  // Contents: every page written since the last sync survives or not at random.
  std::vector<std::shared_ptr<Inode>> inodes;
  for (auto& [p, e] : durable)
    if (e.inode) inodes.push_back(e.inode);
  // std::unique removes only neighbouring duplicates, so the pointers are sorted first.
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  for (auto& ino : inodes) {
    for (uint64_t p : ino->dirty) {
      if (rng() % 2) continue;  // this page's latest state reached the disk
      // A lost page goes back to its last synced bytes, or becomes a hole if it was never synced.
      auto d = ino->durable_pages.find(p);
      if (d == ino->durable_pages.end()) ino->pages.erase(p);
      else ino->pages[p] = d->second;
    }
    ino->dirty.clear();
    // The size also goes back, so a page written beyond the synced length is dropped even if it
    // survived the draw: with a durable size of 4096, pages from 1 on go.
    ino->size = ino->durable_size;
    for (auto it = ino->pages.lower_bound((ino->size + 4095) / 4096); it != ino->pages.end();) it = ino->pages.erase(it);
    // The survivors are now on the disk, so a second power cut cannot take them back.
    ino->durable_pages = ino->pages;
  }
  fault_ = Fault::None;
  dead_ = false;
}

SimBackend::SimBackend(std::shared_ptr<SimFs> fs, uint64_t atomic_unit) : fs_(std::move(fs)), atomic_unit_(atomic_unit) {}

IoResult<std::unique_ptr<BackendFile>> SimBackend::open(std::string_view name, bool create) {
  std::string p = norm(name);
  std::lock_guard lock(fs_->mu);
  if (auto e = fs_->step(false, nullptr)) return std::unexpected(*e);
  auto it = fs_->live.find(p);
  std::shared_ptr<SimFs::Inode> inode;
  if (it == fs_->live.end()) {
    if (!create) return io_fail(ENOENT);
    std::string parent = parent_of(p);
    // Opening "a/b" for creation needs "a" to exist already. An empty parent is the root and needs
    // no check.
    if (!parent.empty() && !fs_->live.contains(parent)) return io_fail(ENOENT);
    inode = std::make_shared<SimFs::Inode>();
    fs_->live[p] = SimFs::Entry{false, inode};
    // The journal carries the inode, so once replayed the durable name leads to the same contents
    // as the live one.
    fs_->journal.push_back(SimFs::MetaOp{SimFs::MetaOp::Create, p, "", inode});
  } else {
    if (it->second.dir) return io_fail(EISDIR);
    inode = it->second.inode;
  }
  if (fs_->max_open_files != 0 && fs_->open_files >= fs_->max_open_files)
    return io_fail(EMFILE, "registered-file table exhausted");
  ++fs_->open_files;
  // Every successful open gets a new slot number, so two opens of one file have different slots
  // over the same inode.
  uint32_t slot = next_slot_++;
  // A weak pointer, so the table does not keep the contents of a removed and closed file alive.
  slots_[slot] = inode;
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is taken.
  return std::unique_ptr<BackendFile>(new SimFile(fs_, inode, slot, p.substr(p.rfind('/') + 1)));
}

bool SimBackend::exists(std::string_view name) {
  std::string p = norm(name);
  std::lock_guard lock(fs_->mu);
  return p.empty() || fs_->live.contains(p);
}

IoResult<void> SimBackend::create_dir_all(std::string_view name) {
  std::string p = norm(name);
  std::lock_guard lock(fs_->mu);
  if (auto e = fs_->step(false, nullptr)) return std::unexpected(*e);
  size_t pos = 0;
  while (pos != std::string::npos) {
    // "a/b/c" is visited as "a", "a/b" and "a/b/c"; the last search gives npos, which takes the
    // full string and ends the loop.
    pos = p.find('/', pos + 1);
    std::string part = p.substr(0, pos);
    auto it = fs_->live.find(part);
    if (it != fs_->live.end()) {
      if (!it->second.dir) return io_fail(ENOTDIR);
      continue;
    }
    fs_->live[part] = SimFs::Entry{true, nullptr};
    // Each missing level gets its own record, so a power cut may keep "a" and lose "a/b".
    fs_->journal.push_back(SimFs::MetaOp{SimFs::MetaOp::Mkdir, part, "", nullptr});
  }
  return {};
}

IoResult<void> SimBackend::remove_path(std::string_view name) {
  std::string p = norm(name);
  std::lock_guard lock(fs_->mu);
  if (auto e = fs_->step(false, nullptr)) return std::unexpected(*e);
  // Removing an absent path succeeds and leaves no journal entry.
  if (!fs_->live.contains(p)) return {};
  erase_tree(fs_->live, p);
  fs_->journal.push_back(SimFs::MetaOp{SimFs::MetaOp::Remove, p, "", nullptr});
  return {};
}

IoResult<void> SimBackend::reflink(std::string_view src, std::string_view dst) {
  std::string s = norm(src);
  std::shared_ptr<SimFs::Inode> from;
  {
    std::lock_guard lock(fs_->mu);
    auto it = fs_->live.find(s);
    // A directory has no inode, so it reaches clone as null and fails with ENOENT like a missing
    // name. The lock is released before clone, which takes it itself.
    if (it != fs_->live.end()) from = it->second.inode;
  }
  return clone(from, dst);
}

IoResult<void> SimBackend::reflink_file(BackendFile& src, std::string_view dst) {
  auto* file = dynamic_cast<SimFile*>(&src);
  if (file == nullptr) return io_fail(EINVAL, "not a file of this back end");
  return clone(file->inode(), dst);
}

IoResult<void> SimBackend::clone(const std::shared_ptr<SimFs::Inode>& from, std::string_view dst) {
  std::string d = norm(dst);
  std::lock_guard lock(fs_->mu);
  if (auto e = fs_->step(false, nullptr)) return std::unexpected(*e);
  if (!from) return io_fail(ENOENT);
  if (fs_->live.contains(d)) return io_fail(EEXIST);
  auto inode = std::make_shared<SimFs::Inode>();
  // The page map is copied, so later writes to either file do not show in the other. Until the
  // copy has its own datasync its durable size is 0, and a power cut that keeps its name leaves it
  // empty.
  inode->pages = from->pages;
  inode->size = from->size;
  fs_->live[d] = SimFs::Entry{false, inode};
  fs_->journal.push_back(SimFs::MetaOp{SimFs::MetaOp::Create, d, "", inode});
  return {};
}

IoResult<void> SimBackend::rename(std::string_view src, std::string_view dst) {
  std::string s = norm(src), d = norm(dst);
  std::lock_guard lock(fs_->mu);
  if (auto e = fs_->step(false, nullptr)) return std::unexpected(*e);
  auto it = fs_->live.find(s);
  if (it == fs_->live.end()) return io_fail(ENOENT);
  // Copying first means that renaming a name to itself puts the entry back. An existing target is
  // replaced.
  auto entry = it->second;
  fs_->live.erase(it);
  fs_->live[d] = entry;
  fs_->journal.push_back(SimFs::MetaOp{SimFs::MetaOp::Rename, s, d, nullptr});
  return {};
}

IoResult<std::vector<std::string>> SimBackend::list_dir(std::string_view name) {
  const std::string p = norm(name);
  std::lock_guard lock(fs_->mu);
  if (auto e = fs_->step(true, nullptr)) return std::unexpected(*e);
  if (!p.empty()) {
    auto it = fs_->live.find(p);
    if (it == fs_->live.end()) return io_fail(ENOENT);
    if (!it->second.dir) return io_fail(ENOTDIR);
  }
  std::vector<std::string> out;
  for (const auto& [path, entry] : fs_->live) {
    // Only direct children match: for "a", "a/b" is listed as "b", while "a/b/c" has the parent
    // "a/b" and is left out.
    if (path != p && parent_of(path) == p) out.push_back(path.substr(p.empty() ? 0 : p.size() + 1));
  }
  return out;
}

IoResult<void> SimBackend::sync_dir(std::string_view name) {
  std::string p = norm(name);
  std::lock_guard lock(fs_->mu);
  if (auto e = fs_->step(false, nullptr)) return std::unexpected(*e);
  if (!p.empty() && !fs_->live.contains(p)) return io_fail(ENOENT);
  // Order matters: a rename finds its source only after the create before it has been replayed.
  for (const auto& op : fs_->journal) apply_op(fs_->durable, op);
  fs_->journal.clear();
  return {};
}

size_t SimBackend::read_submit(std::span<const ReadReq> requests, uint32_t length) {
  // At most 256 reads wait at once: with 250 queued, a request for 10 takes 6, and the caller must
  // submit the rest again.
  size_t n = std::min<size_t>(requests.size(), 256 - std::min<size_t>(256, queued_.size()));
  for (size_t i = 0; i < n; ++i) queued_.emplace_back(requests[i], length);
  return n;
}

size_t SimBackend::read_reap(bool, uint32_t length, const ReadCompletion& complete) {
  // The queue is emptied before any completion runs, so a completion can submit new reads without
  // disturbing this loop. They wait for the next call.
  auto queued = std::move(queued_);
  queued_.clear();
  for (auto& [req, len] : queued) {
    // An unknown slot, or one whose inode is gone, completes with EBADF and is not counted as an
    // operation.
    auto inode = slots_.contains(req.fixed_slot) ? slots_[req.fixed_slot].lock() : nullptr;
    if (!inode) {
      complete(req.tag, io_fail(EBADF));
      continue;
    }
    SimFile f(fs_, inode, req.fixed_slot, "");
    // Starts zeroed, so the part beyond the end of the file reads as zeroes.
    std::vector<uint8_t> buf(length, 0);
    // The read passes through step here, so an armed fault hits when reads are reaped, not when
    // they are submitted. The lock is free again by the time the completion is called.
    auto r = f.read_at(req.offset, buf);
    if (!r) complete(req.tag, std::unexpected(r.error()));
    else complete(req.tag, std::move(buf));
  }
  return queued.size();
}

}  // namespace kovra::stor::testing
