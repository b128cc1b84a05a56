// The configuration of a VM the reconciler creates, and its generated user data.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cctype>

#include "kovra/base/text.h"
#include "kovra/node_agent/interval.h"
#include "kovra/node_agent/reconcile/vm.h"

namespace kovra::node_agent {
namespace {

constexpr std::string_view kDefaultGuestPassword = "qelto";

// Decodes the code point at `i` of valid UTF-8 and advances `i`.
uint32_t next_code_point(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = kovra::text::utf8_sequence_length(s, i);
  // A length of 0 or 1 takes the byte as it stands and moves on by one, so the loop in blank()
  // goes forward whatever the bytes are.
  if (len <= 1) {
    ++i;
    return c;
  }
  // The lead byte of a len-byte sequence holds 7 - len payload bits and each continuation byte
  // adds six. For C2 A0, len is 2: C2 & 0x1F gives 2, and (2 << 6) | 0x20 gives 0xA0, the no-break
  // space.
  uint32_t cp = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Empty text counts as blank because the loop body does not run. build_vm_config relies on this to
// treat empty and whitespace-only user data alike.
bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!unicode_space(next_code_point(s, i))) return false;
  }
  return true;
}

// A YAML value that reads back as exactly `value`: plain when it is only ASCII letters
// and no word YAML would take for a boolean or null, else a double-quoted scalar.
std::string yaml_scalar(std::string_view value) {
  static constexpr std::array<std::string_view, 10> kWords{"y", "yes", "n", "no", "true", "false", "on", "off", "null", "~"};
  // Starting from false for empty input sends it to the quoted form; a bare empty value would read
  // back as null.
  bool letters = !value.empty();
  for (char c : value) letters = letters && std::isalpha(static_cast<unsigned char>(c));
  std::string lower;
  for (char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool word = false;
  // The comparison uses the lower-case copy, so Yes, NO and True are quoted too.
  for (auto w : kWords) word = word || lower == w;
  if (letters && !word) return std::string(value);
  // A JSON string doubles as a double-quoted YAML scalar: quotes, backslashes and line breaks come
  // out escaped. Digits end up here as well, so 1234 stays a string instead of turning into an
  // integer.
  return nlohmann::json(std::string(value)).dump();
}

}  // namespace

std::string guest_password() {
  auto value = env_text("KOVRA_GUEST_PASSWORD");
  // A variable that is set but empty is treated like one that is not set.
  if (!value || value->empty()) return std::string(kDefaultGuestPassword);
  return *value;
}

bool valid_hostname(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    // A trailing dot, as in "web.", leaves start at the end of the name; the last label is then
    // empty and the name is refused, as are "a..b" and ".a".
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Replaces every character other than an ASCII letter or digit by '-', lowers the rest and trims
// dashes at both ends: "VM_42-" becomes "vm-42-" and then "vm-42". An id that leaves only dashes
// gives "vm".
std::string hostname_from_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    out += std::isalnum(u) && u < 0x80 ? static_cast<char>(std::tolower(u)) : '-';
  }
  auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "vm";
  out = out.substr(first, 63);
  // Trimming follows the cut to 63 characters because the cut can itself leave a dash at the end,
  // which valid_hostname refuses in a label.
  out.erase(out.find_last_not_of('-') + 1);
  return out;
}

std::string generated_user_data(const kovra::node::VmSpec& spec, std::string_view password) {
  // A display name that is no valid hostname is dropped whole, not repaired; the hostname then
  // comes from the id.
  const std::string host = valid_hostname(spec.name()) ? spec.name() : hostname_from_id(spec.id());
  return fmt::format(
      "#cloud-config\n"
      "hostname: {}\n"
      "password: {}\n"
      "chpasswd:\n"
      "  expire: false\n"
      "ssh_pwauth: true\n",
      host, yaml_scalar(password));
}

std::expected<kovra::VmConfig, NodeError> build_vm_config(const kovra::node::VmSpec& spec,
                                                          const std::map<std::string, std::string>& served_paths,
                                                          const std::map<std::string, NicAttachment>& nics) {
  kovra::VmConfig config;
  config.set_vcpus(spec.vcpus());
  config.set_memory_mb(spec.memory_mb());
  for (const auto& disk : spec.disks()) {
    auto path = served_paths.find(disk.volume_id());
    // One disk without a served path fails the whole configuration, so a VM is not described with
    // part of its disks.
    if (path == served_paths.end()) {
      return std::unexpected(NodeError::other(fmt::format("VM {} disk {} (slot {}) is not provisioned in this slice",
                                                          spec.id(), kovra::text::quoted(disk.volume_id()),
                                                          disk.device_index())));
    }
    auto* d = config.add_disks();
    d->set_path(path->second);
    d->set_readonly(disk.readonly());
    d->set_direct(false);
  }
  if (!nics.empty()) {
    for (const auto& id : spec.vnics()) {
      auto nic = nics.find(id);
      // Unlike a missing disk, a vNIC without an attachment is left out and the configuration is
      // still built.
      if (nic == nics.end()) continue;
      auto* n = config.add_nics();
      if (!nic->second.mac_address.empty()) n->set_mac(nic->second.mac_address);
      n->set_vhost_socket(nic->second.socket_path);
    }
  }
  // User data with visible content is passed on unchanged, and the guest password is not looked up
  // in that case.
  if (spec.has_user_data() && !blank(spec.user_data())) {
    config.set_user_data(spec.user_data());
  } else {
    config.set_user_data(generated_user_data(spec, guest_password()));
  }
  config.set_boot_mode(kovra::BOOT_MODE_DISK);
  config.set_nested_virt(false);
  return config;
}

}  // namespace kovra::node_agent
