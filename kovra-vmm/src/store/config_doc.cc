/*
 * Stores a VM configuration as a compact JSON document, reads it back strictly, and converts it to
 * and from the protobuf message. Writing goes from kovra::VmConfig through from_wire to
 * ProtoConfig and then to text; reading takes the reverse path. The text is parsed by Reader, one
 * forward-moving cursor that the read_ helpers share by reference, each consuming exactly one
 * value. Failures are returned as Document errors with a byte offset, and the first one ends the
 * read. Optional strings keep the difference between unset and empty along the whole way.
 */
#include "kovra/base/text.h"
#include "kovra/vmm/store/config_doc.h"

#include <charconv>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "kovra/vmm/common/utf8.h"

namespace kovra::vmm {
namespace {

// ---------------------------------------------------------------- writer

void write_opt(std::string& out, const std::optional<std::string>& v) {
  // Unset becomes null and an empty string becomes "", so read_opt_text can tell the two apart.
  if (v) {
    kovra::text::append_json_string(out, *v);
  } else {
    out += "null";
  }
}

const char* boolean(bool b) { return b ? "true" : "false"; }

// ---------------------------------------------------------------- reader

// A recursive-descent reader over the document text. Every error names what was wrong and
// the byte offset where it was found.
class Reader {
 public:
  // The reader only views the text, so the text must outlive it and the Number values it returns.
  explicit Reader(std::string_view text) : s_(text) {}

  std::unexpected<StoreError> error(std::string_view what) const { return error_at(pos_, what); }
  std::unexpected<StoreError> error_at(size_t at, std::string_view what) const {
    return fail(StoreErrorKind::Document, fmt::format("invalid VM configuration document: {} at offset {}", what, at));
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // The '\0' at the end matches no JSON token, so callers can compare the result without checking
  // for the end first.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  size_t pos() const { return pos_; }

  bool consume(char c) {
    // Whitespace is skipped even when the character does not match, so a following error() points
    // at the unexpected character.
    skip_ws();
    if (peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  Result<void, StoreErrorKind> expect(char c) {
    if (!consume(c)) return error(fmt::format("expected '{}'", c));
    return {};
  }

  bool consume_literal(std::string_view lit) {
    // Neither skips whitespace nor looks at what follows: in "truex" it takes "true", and the x
    // then fails where a comma or bracket is due.
    if (s_.substr(pos_, lit.size()) == lit) {
      pos_ += lit.size();
      return true;
    }
    return false;
  }

  // A JSON string (the opening quote is the current character), decoded to UTF-8.
  Result<std::string, StoreErrorKind> string() {
    skip_ws();
    if (peek() != '"') return error("expected a string");
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) return error("unterminated string");
      // Unsigned, so that bytes from 0x80 up do not fall under the control-character test below.
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return error("control character in string");
      if (c == '\\') {
        ++pos_;
        if (at_end()) return error("unterminated escape");
        char e = s_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return std::unexpected(cp.error());
            uint32_t code = *cp;
            if (code >= 0xD800 && code <= 0xDBFF) {
              if (!consume_literal("\\u")) return error("unpaired surrogate escape");
              auto lo = hex4();
              if (!lo) return std::unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return error("unpaired surrogate escape");
              code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
              return error("unpaired surrogate escape");
            }
            text::append_utf8(out, code);
            break;
          }
          default:
            // The cursor is already past the escape letter, so the offset steps back to it.
            return error_at(pos_ - 1, "invalid escape");
        }
        continue;
      }
      // Raw bytes: must form valid UTF-8.
      size_t len = utf8_sequence_length(s_, pos_);
      // A length of 0 marks a malformed sequence. Otherwise the whole sequence is copied in one
      // go, so the loop resumes at the start of a character.
      if (len == 0) return error("invalid UTF-8 in string");
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  // The text of a JSON number at the current position (validated against the JSON grammar).
  struct Number {
    // A view into the document, including the sign.
    std::string_view text;
    bool integral;  // no fraction and no exponent
    size_t at;
  };
  Result<Number, StoreErrorKind> number() {
    skip_ws();
    size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: of "012" only "0" is taken, and the caller then fails on the
    // "1".
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return error_at(start, "invalid number");
    }
    bool integral = true;
    if (peek() == '.') {
      integral = false;
      ++pos_;
      // JSON wants a digit after the point, so "1." is refused; the exponent below has the same
      // rule.
      if (!(peek() >= '0' && peek() <= '9')) return error("invalid number");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return error("invalid number");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    return Number{s_.substr(start, pos_ - start), integral, start};
  }

  // Skips one well-formed JSON value of any kind.
  Result<void, StoreErrorKind> skip_value(int depth = 0) {
    // Bounds the recursion, and with it the stack, for input nested without limit. Depths 0 to 128
    // pass.
    if (depth > 128) return error("document nested too deeply");
    skip_ws();
    char c = peek();
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    if (c == '{') {
      ++pos_;
      if (consume('}')) return {};
      for (;;) {
        // After a comma another key is required, so a trailing comma ends in "expected a string".
        // Unlike read_object, this walk does not look for duplicate keys.
        auto k = string();
        if (!k) return std::unexpected(k.error());
        if (auto r = expect(':'); !r) return r;
        if (auto r = skip_value(depth + 1); !r) return r;
        if (consume(',')) continue;
        return expect('}');
      }
    }
    if (c == '[') {
      ++pos_;
      if (consume(']')) return {};
      for (;;) {
        if (auto r = skip_value(depth + 1); !r) return r;
        if (consume(',')) continue;
        return expect(']');
      }
    }
    // No other JSON value starts with these letters, so the order of the tests does not matter.
    if (consume_literal("true") || consume_literal("false") || consume_literal("null")) return {};
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    return error("expected a JSON value");
  }

  // Is the current token the literal null? Consumes it when so.
  bool null() {
    skip_ws();
    return consume_literal("null");
  }

 private:
  Result<uint32_t, StoreErrorKind> hex4() {
    // The loop below indexes the text directly, so the four characters must be known to exist.
    if (pos_ + 4 > s_.size()) return error("truncated \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_ + i];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
      else return error_at(pos_ + i, "invalid \\u escape");
    }
    pos_ += 4;
    return v;
  }


  std::string_view s_;
  // Byte offset of the next unread character; it only ever moves forward.
  size_t pos_ = 0;
};

// Reads an integer of type T for `key`, refusing fractions, exponents and out-of-range values.
template <typename T>
Result<T, StoreErrorKind> read_int(Reader& r, std::string_view key) {
  r.skip_ws();
  // Taken after the whitespace, so the errors below point at the start of the value even though
  // number() has moved on.
  size_t at = r.pos();
  char c = r.peek();
  // Testing the first character here lets the error name the key, which number() does not know.
  if (!(c == '-' || (c >= '0' && c <= '9'))) return r.error_at(at, fmt::format("key \"{}\" must be an integer", key));
  auto n = r.number();
  if (!n) return std::unexpected(n.error());
  // The spelling decides, not the value: 2.0 and 1e3 are refused although both are whole.
  if (!n->integral) return r.error_at(at, fmt::format("key \"{}\" must be an integer, found {}", key, n->text));
  std::string_view digits = n->text;
  if constexpr (std::is_unsigned_v<T>) {
    // from_chars does not accept a minus sign for unsigned types, so without this test -1 would be
    // reported as out of range.
    if (!digits.empty() && digits.front() == '-') {
      return r.error_at(at, fmt::format("key \"{}\" must not be negative, found {}", key, n->text));
    }
  }
  T value{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // For uint32_t, 4294967295 is read while 4294967296 gives an error code. The pointer check makes
  // sure that the whole number was used.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return r.error_at(at, fmt::format("key \"{}\" is out of range, found {}", key, n->text));
  }
  return value;
}

Result<bool, StoreErrorKind> read_bool(Reader& r, std::string_view key) {
  r.skip_ws();
  if (r.consume_literal("true")) return true;
  if (r.consume_literal("false")) return false;
  return r.error(fmt::format("key \"{}\" must be true or false", key));
}

Result<std::string, StoreErrorKind> read_text(Reader& r, std::string_view key) {
  r.skip_ws();
  if (r.peek() != '"') return r.error(fmt::format("key \"{}\" must be a string", key));
  return r.string();
}

Result<std::optional<std::string>, StoreErrorKind> read_opt_text(Reader& r, std::string_view key) {
  // null reads as unset, the same result as a missing key, which leaves the field untouched.
  if (r.null()) return std::optional<std::string>();
  auto s = read_text(r, key);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Walks the members of one object, calling `member(key, key_offset)` for each; the callback
// consumes the value. Duplicate keys are refused.
template <typename F>
Result<void, StoreErrorKind> read_object(Reader& r, std::string_view what, F&& member) {
  r.skip_ws();
  if (r.peek() != '{') return r.error(fmt::format("{} must be an object", what));
  r.consume('{');
  std::vector<std::string> seen;
  if (r.consume('}')) return {};
  for (;;) {
    r.skip_ws();
    // Remembered so that a duplicate is reported where its key begins, not after it.
    size_t at = r.pos();
    auto key = r.string();
    if (!key) return std::unexpected(key.error());
    for (const auto& k : seen) {
      if (k == *key) return r.error_at(at, fmt::format("duplicate key \"{}\"", *key));
    }
    seen.push_back(*key);
    if (auto e = r.expect(':'); !e) return e;
    // The callback must consume the value completely, or the comma test below sees the rest of it
    // and fails.
    if (auto e = member(*key); !e) return e;
    if (r.consume(',')) continue;
    return r.expect('}');
  }
}

template <typename F>
Result<void, StoreErrorKind> read_array(Reader& r, std::string_view key, F&& element) {
  r.skip_ws();
  if (r.peek() != '[') return r.error(fmt::format("key \"{}\" must be an array", key));
  r.consume('[');
  // Only an empty array may close here. After a comma, element() must find another value, so
  // "[1,]" is refused.
  if (r.consume(']')) return {};
  for (;;) {
    if (auto e = element(); !e) return e;
    if (r.consume(',')) continue;
    return r.expect(']');
  }
}

Result<ProtoDisk, StoreErrorKind> read_disk(Reader& r) {
  ProtoDisk disk;
  bool has_path = false, has_readonly = false;
  // The offset of the disk's opening brace, used for missing keys, which have no position of their
  // own.
  size_t start = (r.skip_ws(), r.pos());
  auto ok = read_object(r, "a disk", [&](const std::string& key) -> Result<void, StoreErrorKind> {
    if (key == "path") {
      auto v = read_text(r, key);
      if (!v) return std::unexpected(v.error());
      disk.path = std::move(*v);
      has_path = true;
    } else if (key == "readonly") {
      auto v = read_bool(r, key);
      if (!v) return std::unexpected(v.error());
      disk.readonly = *v;
      has_readonly = true;
    } else if (key == "direct") {
      auto v = read_bool(r, key);
      if (!v) return std::unexpected(v.error());
      disk.direct = *v;
    } else {
      // Unknown keys are checked for well-formedness and dropped, so a document with extra keys
      // still loads, but they are gone when it is written again.
      return r.skip_value();
    }
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  // Checked only after the object has been read, because keys may come in any order. "direct" may
  // be missing and then keeps ProtoDisk's default.
  if (!has_path) return r.error_at(start, "missing key \"path\"");
  if (!has_readonly) return r.error_at(start, "missing key \"readonly\"");
  return disk;
}

Result<ProtoNic, StoreErrorKind> read_nic(Reader& r) {
  ProtoNic nic;
  auto ok = read_object(r, "a NIC", [&](const std::string& key) -> Result<void, StoreErrorKind> {
    // The three NIC keys share one type, so the chain only picks the target field and the value is
    // read once below. No key is required: "{}" gives a NIC with all three fields unset.
    std::optional<std::string>* slot = nullptr;
    if (key == "tap") slot = &nic.tap;
    else if (key == "mac") slot = &nic.mac;
    else if (key == "vhost_socket") slot = &nic.vhost_socket;
    else return r.skip_value();
    auto v = read_opt_text(r, key);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return nic;
}

}  // namespace

std::string write_config_doc(const ProtoConfig& c) {
  std::string out;
  out.reserve(256);
  // In the fmt strings a doubled brace stands for a single one; the pieces appended directly use
  // single braces. Each key is written even when its value is unset, so the keys read_config_doc
  // requires are present.
  out += fmt::format(R"({{"vcpus":{},"memory_mb":{},"boot_mode":{},"kernel":)", c.vcpus, c.memory_mb, c.boot_mode);
  write_opt(out, c.kernel);
  out += R"(,"initramfs":)";
  write_opt(out, c.initramfs);
  out += R"(,"cmdline":)";
  write_opt(out, c.cmdline);
  out += R"(,"disks":[)";
  for (size_t i = 0; i < c.disks.size(); ++i) {
    // The comma goes before each element but the first, so an empty list comes out as [].
    if (i) out.push_back(',');
    out += R"({"path":)";
    kovra::text::append_json_string(out, c.disks[i].path);
    out += fmt::format(R"(,"readonly":{},"direct":{}}})", boolean(c.disks[i].readonly), boolean(c.disks[i].direct));
  }
  out += R"(],"nics":[)";
  for (size_t i = 0; i < c.nics.size(); ++i) {
    if (i) out.push_back(',');
    out += R"({"tap":)";
    write_opt(out, c.nics[i].tap);
    out += R"(,"mac":)";
    write_opt(out, c.nics[i].mac);
    out += R"(,"vhost_socket":)";
    write_opt(out, c.nics[i].vhost_socket);
    out.push_back('}');
  }
  out += R"(],"user_data":)";
  write_opt(out, c.user_data);
  out += fmt::format(R"(,"nested_virt":{}}})", boolean(c.nested_virt));
  return out;
}

Result<ProtoConfig, StoreErrorKind> read_config_doc(std::string_view text) {
  Reader r(text);
  ProtoConfig config;
  bool has_vcpus = false, has_memory = false, has_disks = false, has_nics = false;
  // Leading whitespace is skipped first, so errors about missing keys point at the document's
  // opening brace.
  r.skip_ws();
  size_t start = r.pos();
  auto ok = read_object(r, "the document", [&](const std::string& key) -> Result<void, StoreErrorKind> {
    if (key == "vcpus") {
      auto v = read_int<uint32_t>(r, key);
      if (!v) return std::unexpected(v.error());
      config.vcpus = *v;
      has_vcpus = true;
    } else if (key == "memory_mb") {
      auto v = read_int<uint64_t>(r, key);
      if (!v) return std::unexpected(v.error());
      config.memory_mb = *v;
      has_memory = true;
    } else if (key == "boot_mode") {
      // Any int32_t is accepted and kept, including numbers that name no boot mode. The key may be
      // missing.
      auto v = read_int<int32_t>(r, key);
      if (!v) return std::unexpected(v.error());
      config.boot_mode = *v;
    } else if (key == "kernel" || key == "initramfs" || key == "cmdline" || key == "user_data") {
      // Four optional strings share one read, and the conditional chain below picks the field. A
      // key added to this test needs its own branch there, or its value would land in user_data.
      auto v = read_opt_text(r, key);
      if (!v) return std::unexpected(v.error());
      (key == "kernel"      ? config.kernel
       : key == "initramfs" ? config.initramfs
       : key == "cmdline"   ? config.cmdline
                            : config.user_data) = std::move(*v);
    } else if (key == "disks") {
      config.disks.clear();
      auto e = read_array(r, key, [&]() -> Result<void, StoreErrorKind> {
        auto d = read_disk(r);
        if (!d) return std::unexpected(d.error());
        config.disks.push_back(std::move(*d));
        return {};
      });
      if (!e) return e;
      // Set by the presence of the key, so an empty array satisfies the requirement.
      has_disks = true;
    } else if (key == "nics") {
      config.nics.clear();
      auto e = read_array(r, key, [&]() -> Result<void, StoreErrorKind> {
        auto n = read_nic(r);
        if (!n) return std::unexpected(n.error());
        config.nics.push_back(std::move(*n));
        return {};
      });
      if (!e) return e;
      has_nics = true;
    } else if (key == "nested_virt") {
      auto v = read_bool(r, key);
      if (!v) return std::unexpected(v.error());
      config.nested_virt = *v;
    } else {
      return r.skip_value();
    }
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  r.skip_ws();
  // read_object stops behind the closing brace, so text such as "{...} x" has to be caught here.
  if (!r.at_end()) return r.error("trailing characters after the document");
  // Tested in a fixed order, so of several missing keys only the first in this order is reported.
  if (!has_vcpus) return r.error_at(start, "missing key \"vcpus\"");
  if (!has_memory) return r.error_at(start, "missing key \"memory_mb\"");
  if (!has_disks) return r.error_at(start, "missing key \"disks\"");
  if (!has_nics) return r.error_at(start, "missing key \"nics\"");
  return config;
}

namespace {

// The getter of an unset protobuf string returns "", so presence has to be passed separately to
// keep unset apart from empty.
std::optional<std::string> opt(bool has, const std::string& value) {
  return has ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

ProtoConfig from_wire(const kovra::VmConfig& w) {
  ProtoConfig c;
  c.vcpus = w.vcpus();
  c.memory_mb = w.memory_mb();
  c.boot_mode = static_cast<int32_t>(w.boot_mode());
  c.kernel = opt(w.has_kernel(), w.kernel());
  c.initramfs = opt(w.has_initramfs(), w.initramfs());
  c.cmdline = opt(w.has_cmdline(), w.cmdline());
  // The values are matched by position, so their order must follow the member order of ProtoDisk;
  // the NIC line below depends on ProtoNic in the same way.
  for (const auto& d : w.disks()) c.disks.push_back({d.path(), d.readonly(), d.direct()});
  for (const auto& n : w.nics()) {
    c.nics.push_back({opt(n.has_tap(), n.tap()), opt(n.has_mac(), n.mac()), opt(n.has_vhost_socket(), n.vhost_socket())});
  }
  c.user_data = opt(w.has_user_data(), w.user_data());
  c.nested_virt = w.nested_virt();
  return c;
}

kovra::VmConfig to_wire(const ProtoConfig& c) {
  kovra::VmConfig w;
  w.set_vcpus(c.vcpus);
  w.set_memory_mb(c.memory_mb);
  // Open enum: every number is kept as it is.
  w.set_boot_mode(static_cast<kovra::BootMode>(c.boot_mode));
  // Only strings that are present are set, because setting even an empty one would make
  // has_kernel() true and turn null into "" on the next write.
  if (c.kernel) w.set_kernel(*c.kernel);
  if (c.initramfs) w.set_initramfs(*c.initramfs);
  if (c.cmdline) w.set_cmdline(*c.cmdline);
  for (const auto& d : c.disks) {
    auto* disk = w.add_disks();
    disk->set_path(d.path);
    disk->set_readonly(d.readonly);
    disk->set_direct(d.direct);
  }
  for (const auto& n : c.nics) {
    auto* nic = w.add_nics();
    if (n.tap) nic->set_tap(*n.tap);
    if (n.mac) nic->set_mac(*n.mac);
    if (n.vhost_socket) nic->set_vhost_socket(*n.vhost_socket);
  }
  if (c.user_data) w.set_user_data(*c.user_data);
  w.set_nested_virt(c.nested_virt);
  return w;
}

std::string write_vm_config(const kovra::VmConfig& config) { return write_config_doc(from_wire(config)); }

// Only the document's structure and number ranges are checked on this path; whether the values
// make a usable VM is not tested here.
Result<kovra::VmConfig, StoreErrorKind> read_vm_config(std::string_view text) {
  auto c = read_config_doc(text);
  if (!c) return std::unexpected(c.error());
  return to_wire(*c);
}

}  // namespace kovra::vmm
