// The vhost-user wire format as both ends speak it on the Unix socket: the 12-byte message header,
// the request codes, the payload layouts this framework handles and the feature bits it names.
// All fields are little-endian (the host's order on x86-64). File descriptors travel beside a
// message as SCM_RIGHTS ancillary data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra::stor_agent::vhost_user {

// Front-end requests (the request field of a message the front end sends).
enum class Request : uint32_t {
  GetFeatures = 1,
  SetFeatures = 2,
  SetOwner = 3,
  ResetOwner = 4,
  SetMemTable = 5,
  SetLogBase = 6,
  SetLogFd = 7,
  SetVringNum = 8,
  SetVringAddr = 9,
  SetVringBase = 10,
  GetVringBase = 11,
  SetVringKick = 12,
  SetVringCall = 13,
  SetVringErr = 14,
  GetProtocolFeatures = 15,
  SetProtocolFeatures = 16,
  GetQueueNum = 17,
  SetVringEnable = 18,
  GetConfig = 24,
  SetConfig = 25,
};

inline constexpr uint32_t kVersion = 0x1;        // flags bits 0-1
inline constexpr uint32_t kVersionMask = 0x3;
inline constexpr uint32_t kFlagReply = 1u << 2;
inline constexpr uint32_t kFlagNeedReply = 1u << 3;

struct Header {
  uint32_t request;
  uint32_t flags;
  uint32_t size;  // payload bytes after the header
};
static_assert(sizeof(Header) == 12);

// Largest payload either end accepts; every message this framework knows is far smaller.
inline constexpr uint32_t kMaxPayload = 4096;
// Most descriptors a message may carry (the memory table's region count is bounded by it too).
inline constexpr size_t kMaxFds = 8;
inline constexpr uint32_t kMaxMemRegions = 8;
// Largest configuration-space window one GET_CONFIG/SET_CONFIG may name.
inline constexpr uint32_t kMaxConfigSize = 256;

// SET_VRING_KICK/CALL/ERR payload: the queue index in bits 0-7; bit 8 set means no descriptor.
inline constexpr uint64_t kVringIndexMask = 0xff;
inline constexpr uint64_t kVringNoFdMask = 1u << 8;

struct VringState {
  uint32_t index;
  uint32_t num;
};
static_assert(sizeof(VringState) == 8);

struct VringAddr {
  uint32_t index;
  uint32_t flags;
  uint64_t desc_user_addr;  // front-end virtual addresses, translated through the memory table
  uint64_t used_user_addr;
  uint64_t avail_user_addr;
  uint64_t log_guest_addr;
};
static_assert(sizeof(VringAddr) == 40);

struct MemoryRegion {
  uint64_t guest_phys_addr;
  uint64_t memory_size;
  uint64_t userspace_addr;
  uint64_t mmap_offset;
};
static_assert(sizeof(MemoryRegion) == 32);

// SET_MEM_TABLE payload: this header, then `nregions` MemoryRegion entries; one descriptor per
// region, in order.
struct MemoryTableHeader {
  uint32_t nregions;
  uint32_t padding;
};
static_assert(sizeof(MemoryTableHeader) == 8);

// GET_CONFIG/SET_CONFIG payload: this header, then `size` bytes of configuration space.
struct ConfigHeader {
  uint32_t offset;
  uint32_t size;
  uint32_t flags;
};
static_assert(sizeof(ConfigHeader) == 12);

// Virtio and vhost-user feature bits named by this framework.
inline constexpr uint64_t kFeatureRingIndirectDesc = uint64_t{1} << 28;
inline constexpr uint64_t kFeatureRingEventIdx = uint64_t{1} << 29;
inline constexpr uint64_t kFeatureProtocolFeatures = uint64_t{1} << 30;
inline constexpr uint64_t kFeatureVersion1 = uint64_t{1} << 32;
inline constexpr uint64_t kProtocolFeatureConfig = uint64_t{1} << 9;

}  // namespace kovra::stor_agent::vhost_user
