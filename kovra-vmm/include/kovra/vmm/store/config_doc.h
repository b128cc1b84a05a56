// The VM configuration document kept in the `config_json` column of `vms`.
//
// `ProtoConfig`, `ProtoDisk` and `ProtoNic` mirror the wire `VmConfig`, `DiskConfig` and
// `NicConfig` field for field. The writer emits one compact JSON object with every key in
// declaration order (absent optional texts as null); the reader is strict: exactly one JSON value,
// no duplicate keys, typed and range-checked values, unknown keys skipped, and a document error
// naming the offending key or value with its byte offset for everything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/vmm.pb.h"
#include "kovra/vmm/store/error.h"

namespace kovra::vmm {

struct ProtoDisk {
  std::string path;
  bool readonly = false;
  bool direct = false;

  friend bool operator==(const ProtoDisk&, const ProtoDisk&) = default;
};

struct ProtoNic {
  std::optional<std::string> tap;
  std::optional<std::string> mac;
  std::optional<std::string> vhost_socket;

  friend bool operator==(const ProtoNic&, const ProtoNic&) = default;
};

struct ProtoConfig {
  uint32_t vcpus = 0;
  uint64_t memory_mb = 0;
  int32_t boot_mode = 0;
  std::optional<std::string> kernel;
  std::optional<std::string> initramfs;
  std::optional<std::string> cmdline;
  std::vector<ProtoDisk> disks;
  std::vector<ProtoNic> nics;
  std::optional<std::string> user_data;
  bool nested_virt = false;

  friend bool operator==(const ProtoConfig&, const ProtoConfig&) = default;
};

// Serialises the configuration. Never fails for a configuration the wire messages can carry.
std::string write_config_doc(const ProtoConfig& config);

// Parses a stored document; a malformed or mistyped document is a `StoreErrorKind::Document`.
Result<ProtoConfig, StoreErrorKind> read_config_doc(std::string_view text);

// Field-for-field copies between the wire messages and the records; nothing is tested,
// defaulted or rewritten (presence of the optional texts is kept, boot_mode stays its number).
ProtoConfig from_wire(const kovra::VmConfig& config);
kovra::VmConfig to_wire(const ProtoConfig& config);

// The wire configuration to document text, and back.
std::string write_vm_config(const kovra::VmConfig& config);
Result<kovra::VmConfig, StoreErrorKind> read_vm_config(std::string_view text);

}  // namespace kovra::vmm
