/*
 * Keeps in a memory-mapped file which chains each queue has taken and not yet completed, so that a
 * back end started after a kill can serve them again. A chain's slot goes from free to taken, to
 * publishing while the used ring is written, and back to free, through take, publishing and
 * published in that order. The stores are ordered so that a kill between two of them leaves a
 * state resume can settle against the ring's own indices. A section must be resumed or started
 * before its first take; resume either accepts the whole section or refuses it with a reason.
 */
#include "kovra/stor_agent/vhost_user/inflight.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kovra::stor_agent::vhost_user {

namespace {

constexpr uint64_t kMagic = 0x544c'464e'4952'564bULL;  // "KVRINFLT" as little-endian bytes
// A file with another version is zeroed and begun afresh, so a change of layout needs a new number
// here.
constexpr uint32_t kVersion = 1;

// Free and nothing-recorded are both zero, so the zeroed sections of a new file already read as
// empty.
enum SlotState : uint32_t { kFree = 0, kTaken = 1, kPublishing = 2 };
enum SectionState : uint32_t { kNothing = 0, kRecording = 1 };

struct FileHeader {
  uint64_t magic;
  uint32_t version;
  uint32_t queues;
  uint64_t reserved[6];
};
// The sizes are pinned because a later process reads the bytes an earlier one left; the sections
// start right after this header.
static_assert(sizeof(FileHeader) == 64);

}  // namespace

struct QueueRecord::Slot {
  uint64_t seq;      // taken: the taking position
  uint32_t state;    // SlotState
  uint16_t head;     // the head it holds (the spare slot's tells which)
  uint16_t used_at;  // publishing: the used index the chain goes to
};
static_assert(sizeof(QueueRecord::Slot) == 16);

// One queue's part of the file. The size and the three addresses tell which ring the slots belong
// to; next is the position of the next chain to take.
struct QueueRecord::Section {
  uint32_t state;  // SectionState
  uint16_t size;
  uint16_t pad;
  uint64_t desc, avail, used;
  uint64_t next;
  uint64_t reserved[3];
  Slot slots[kSlots];
};
static_assert(sizeof(QueueRecord::Section) == 64 + 16 * QueueRecord::kSlots);

// Every store of the record is a release: it reaches memory after the stores made before it.
template <typename T>
void QueueRecord::put(T& field, T value) {
  // With stores_left_ set, only that many more stores get through and later ones are dropped,
  // which leaves the record as a kill at that point would.
  if (stores_left_ != nullptr && (*stores_left_)-- <= 0) return;
  store_field(field, value);
}

QueueRecord::Slot& QueueRecord::slot_of(uint16_t head) const {
  // A head outside the ring has no slot of its own and goes to the spare last one, which is why a
  // resumed ring may have at most kSlots - 1 entries.
  return s_->slots[head < s_->size ? head : kSlots - 1];
}

// Works in two passes: everything is checked against the ring first, and the slots are changed
// only once nothing can refuse any more, so a refusal leaves the record as it was.
std::expected<QueueRecord::Resumed, std::string> QueueRecord::resume(const RingIdentity& ring, const RingView& view) {
  using std::unexpected;
  if (load_field(s_->state) != kRecording) return unexpected(std::string("nothing recorded"));
  const RingIdentity recorded{load_field(s_->size), load_field(s_->desc), load_field(s_->avail), load_field(s_->used)};
  if (recorded != ring) return unexpected(std::string("recorded for other rings"));
  if (ring.size == 0 || ring.size > kSlots - 1) return unexpected(fmt::format("ring of {} entries", ring.size));
  const uint64_t next = load_field(s_->next);
  const auto next16 = static_cast<uint16_t>(next);
  const uint16_t used = view.used_idx;

  struct Outstanding {
    uint64_t seq;
    uint16_t head;
  };
  std::vector<Outstanding> outstanding;
  std::vector<Slot*> settle_free, settle_taken;
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& s = s_->slots[i];
    const uint32_t state = load_field(s.state);
    if (state == kFree) continue;
    const uint16_t head = load_field(s.head);
    const uint64_t seq = load_field(s.seq);
    if (&slot_of(head) != &s) return unexpected(fmt::format("slot {} holds head {}", i, head));
    switch (state) {
      case kTaken:
        if (seq == next) {
          settle_free.push_back(&s);  // killed before the position passed it: taken again from the ring
        } else if (seq > next) {
          return unexpected(fmt::format("head {} taken at {}, beyond {}", head, seq, next));
        } else {
          outstanding.push_back({seq, head});
        }
        break;
      case kPublishing: {
        const uint16_t at = load_field(s.used_at);
        // The kill fell between the publishing mark and the free mark, and the used index tells on
        // which side of its store. For a chain marked for 7, an index still at 7 means serve it
        // again; 8 means it was completed.
        if (at == used) {
          settle_taken.push_back(&s);  // the used index never passed it
          outstanding.push_back({seq, head});
        } else if (static_cast<uint16_t>(at + 1) == used) {
          settle_free.push_back(&s);  // on the used ring
        } else {
          return unexpected(fmt::format("head {} put at used index {}, the ring's is {}", head, at, used));
        }
        break;
      }
      default:
        return unexpected(fmt::format("slot {} in state {}", i, state));
    }
  }
  // Modulo 65536, so wrapping does no harm: next at 2 and used at 65535 make 3 chains taken but
  // not completed, and exactly 3 must be recorded.
  const auto behind = static_cast<uint16_t>(next16 - used);
  if (behind != outstanding.size())
    return unexpected(fmt::format("{} chains taken beyond used index {} but {} recorded", behind, used,
                                  outstanding.size()));
  const auto ahead = static_cast<uint16_t>(view.avail_idx - next16);
  if (ahead > ring.size)
    return unexpected(fmt::format("available index {} is {} past the next to take {}", view.avail_idx, ahead, next16));
  for (const auto& o : outstanding) {
    // Its available-ring entry, unless the guest has since made a ring's worth of chains available.
    const auto since = static_cast<uint16_t>(view.avail_idx - static_cast<uint16_t>(o.seq));
    // With 8 entries, a chain taken at 9 sits in entry 1. Once the available index is 18, position
    // 17 has reused that entry, so it can no longer confirm the head.
    if (since == 0 || since > ring.size) continue;
    const auto entry = static_cast<uint16_t>(o.seq & (ring.size - 1));
    auto at = view.avail_entry ? view.avail_entry(entry) : std::nullopt;
    if (!at) return unexpected(fmt::format("available entry {} unreadable", entry));
    if (*at != o.head)
      return unexpected(fmt::format("available entry {} holds head {}, recorded {}", entry, *at, o.head));
  }
  // Left as they are, these marks would mislead the next resume: a slot still publishing at 7
  // would look completed as soon as another chain was put there and the index became 8.
  for (Slot* s : settle_free) put(s->state, uint32_t{kFree});
  for (Slot* s : settle_taken) put(s->state, uint32_t{kTaken});
  // By taking position, so the chains are served again in the order they were first taken.
  std::sort(outstanding.begin(), outstanding.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  Resumed r;
  r.next_avail = next16;
  r.heads.reserve(outstanding.size());
  for (const auto& o : outstanding) r.heads.push_back(o.head);
  return r;
}

// The position starts from the 16-bit available index but counts on in 64 bits, so the taking
// order survives a wrap: 65535 is followed by 65536, whose low half is 0.
void QueueRecord::start(const RingIdentity& ring, uint16_t next_avail) {
  // Unrecorded until the section is whole again: a kill in between leaves nothing to resume.
  put(s_->state, uint32_t{kNothing});
  put(s_->size, ring.size);
  put(s_->desc, ring.desc);
  put(s_->avail, ring.avail);
  put(s_->used, ring.used);
  put(s_->next, uint64_t{next_avail});
  for (Slot& s : s_->slots) put(s.state, uint32_t{kFree});
  put(s_->state, uint32_t{kRecording});
}

void QueueRecord::take(uint16_t head) {
  Slot& s = slot_of(head);
  const uint64_t p = load_field(s_->next);
  // The slot is filled before its state says taken, and the position moves last. A kill before
  // that last store leaves seq equal to next, which resume reads as not taken.
  put(s.seq, p);
  put(s.head, head);
  put(s.state, uint32_t{kTaken});
  put(s_->next, p + 1);
}

void QueueRecord::publishing(uint16_t head, uint16_t used_at) {
  Slot& s = slot_of(head);
  // The index goes in before the state, since resume trusts used_at once it sees publishing.
  put(s.used_at, used_at);
  put(s.state, uint32_t{kPublishing});
}

void QueueRecord::published(uint16_t head) { put(slot_of(head).state, uint32_t{kFree}); }

// ---------------------------------------------------------------------------------------------

std::filesystem::path InflightRecord::path_beside(const std::filesystem::path& socket_path) {
  // A socket "disk.sock" gets the record "disk.inflight" in the same directory.
  std::filesystem::path p = socket_path;
  return p.replace_extension(".inflight");
}

Result<std::unique_ptr<InflightRecord>> InflightRecord::open(const std::filesystem::path& path, size_t queues) {
  const auto fail = [&](std::string_view what, int err) {
    return os_error(fmt::format("in-flight record {}: {}", path.string(), what), err);
  };
  if (queues == 0 || queues > 64) return other(fmt::format("in-flight record for {} queues", queues));
  std::unique_ptr<InflightRecord> r(new InflightRecord());
  auto file = MappedFile::open(path, sizeof(FileHeader) + queues * sizeof(QueueRecord::Section));
  if (!file && file.error().foreign()) {
    // No record of ours (a directory, a link, another user's file): it goes, and one is made anew.
    if (auto removed = remove_record_file(path); !removed)
      return fail(fmt::format("{}, and it cannot be removed", file.error().step), removed.error());
    // Tried once more only; a second foreign file is reported as an error.
    file = MappedFile::open(path, sizeof(FileHeader) + queues * sizeof(QueueRecord::Section));
  }
  if (!file) {
    if (file.error().foreign()) return other(fmt::format("in-flight record {}: {}", path.string(), file.error().step));
    return fail(file.error().step, file.error().err);
  }
  // The file's lock is held through another open of it: the caller gets a null record, not an
  // error.
  if (*file == nullptr) return nullptr;
  r->file_ = std::move(*file);
  auto* header = static_cast<FileHeader*>(r->file_->data());
  auto* sections = reinterpret_cast<QueueRecord::Section*>(header + 1);
  // A different size or queue count means the sections cannot be matched to these queues, so the
  // old contents are dropped.
  const bool fresh = r->file_->resized() || load_field(header->magic) != kMagic ||
                     load_field(header->version) != kVersion || load_field(header->queues) != queues;
  if (fresh) {
    // Whole before its magic is: a kill meanwhile leaves a file that starts afresh again.
    store_field(header->magic, uint64_t{0});
    std::memset(static_cast<void*>(sections), 0, queues * sizeof(QueueRecord::Section));
    store_field(header->version, kVersion);
    store_field(header->queues, static_cast<uint32_t>(queues));
    store_field(header->magic, kMagic);
  }
  // Each record points into the mapping that file_ owns, so it is usable only while that mapping
  // lasts.
  for (size_t i = 0; i < queues; ++i) r->queues_.push_back(QueueRecord(&sections[i]));
  return r;
}

Result<void> InflightRecord::remove(const std::filesystem::path& path) {
  if (auto removed = remove_record_file(path); !removed)
    return os_error(fmt::format("remove in-flight record {}", path.string()), removed.error());
  return {};
}

InflightRecord::~InflightRecord() = default;

}  // namespace kovra::stor_agent::vhost_user
