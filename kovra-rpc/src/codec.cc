/*
 * Checks raw Protocol Buffers bytes against a descriptor before protobuf parses them, and
 * serialises messages with negative zeros rewritten. Decoding drives a Walker over the buffer with
 * one shared cursor: the first fault is recorded, and false travels back up the recursion while
 * each known field on the way adds its step to the error path. Encoding first looks up, in a
 * mutex-guarded cache, whether the message type can reach a floating-point field, and only then
 * pays for a copy to normalise.
 */
#include "kovra/base/text.h"
#include "kovra/rpc/codec.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/reflection.h>

namespace kovra::rpc {

namespace pb = google::protobuf;

// For InvalidKey, InvalidWireTypeValue and WrongWireType this gives only the fixed start of the
// text; Walker passes its own detail with the offending numbers filled in.
std::string_view describe(DecodeFault fault) {
  switch (fault) {
    case DecodeFault::InvalidVarint: return "invalid varint";
    case DecodeFault::BufferUnderflow: return "buffer underflow";
    case DecodeFault::DelimitedLengthExceeded: return "delimited length exceeded";
    case DecodeFault::InvalidKey: return "invalid key value";
    case DecodeFault::InvalidWireTypeValue: return "invalid wire type value";
    case DecodeFault::WrongWireType: return "invalid wire type";
    case DecodeFault::InvalidTag: return "invalid tag value: 0";
    case DecodeFault::InvalidUtf8: return "invalid string value: data is not UTF-8 encoded";
    case DecodeFault::UnexpectedEndGroup: return "unexpected end group tag";
    case DecodeFault::RecursionLimit: return "recursion limit reached";
  }
  return "invalid message";
}

namespace {

// The low three bits of a field key; the remaining bits are the field number. Key 18 is 2 * 8 + 2,
// so field 2, length-delimited.
enum WireType : int { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

const char* wire_type_name(int wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kFixed64: return "SixtyFourBit";
    case kLen: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kFixed32: return "ThirtyTwoBit";
  }
  return "?";
}

// Gives the wire type of one unpacked element. A packed list arrives as kLen instead, which
// known_field allows for separately.
int expected_wire_type(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64: return kFixed64;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32: return kFixed32;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE: return kLen;
    case pb::FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;  // integers, bool, enum
  }
}

// Walks one buffer. Reads are bounded by the end of the whole buffer; a nested message whose
// fields run past its own length is caught when its loop ends ("delimited length exceeded").
class Walker {
 public:
  Walker(const std::uint8_t* data, std::size_t size) : p_(data), end_(size) {}

  // Here limit is an absolute position in the buffer, not a length, and budget is how many more
  // levels may nest below this message. Returns true only when the fields end exactly at limit.
  bool message(const pb::Descriptor* type, std::size_t limit, int budget) {
    while (pos_ < limit) {
      std::uint32_t tag;
      int wt;
      if (!key(&tag, &wt)) return false;
      // The cast cannot go negative: key() keeps the whole key within 32 bits, so a field number
      // is at most 536870911.
      const pb::FieldDescriptor* field = type->FindFieldByNumber(static_cast<int>(tag));
      if (field == nullptr) {
        // A failure in an unknown field, or in a key, adds no step at this level, since there is
        // no field name to give; enclosing messages still add theirs.
        if (!skip(wt, tag, budget)) return false;
        continue;
      }
      if (!known_field(field, wt, budget)) {
        // Map entries contribute no step of their own: the map field names the failure.
        if (!type->options().map_entry()) {
          // A oneof member is reported under the name of its oneof. The synthetic oneof behind a
          // proto3 optional field does not count as real, so such a field keeps its own name.
          const pb::OneofDescriptor* oneof = field->real_containing_oneof();
          // Steps are appended while the recursion unwinds, which puts the innermost field first.
          steps_.emplace_back(type->name(), oneof != nullptr ? oneof->name() : field->name());
        }
        return false;
      }
    }
    // Reads stop at the end of the buffer, not at limit, so a nested field can overshoot. With a
    // declared length of 2 and the bytes 08 96 01, the varint ends one byte past limit and is
    // refused here.
    if (pos_ != limit) return fail(DecodeFault::DelimitedLengthExceeded);
    return true;
  }

  // Meaningful only after message() has returned false; before that the fault is just the initial
  // value.
  DecodeError error() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& [msg, field] : steps_) {
      text += msg;
      text += '.';
      text += field;
      text += ": ";
    }
    text += detail_;
    return DecodeError(fault_, std::move(text));
  }

 private:
  // Returns false so that a caller can record the fault and leave in one statement.
  bool fail(DecodeFault fault, std::string detail = {}) {
    fault_ = fault;
    detail_ = detail.empty() ? std::string(describe(fault)) : std::move(detail);
    return false;
  }

  // Seven bits per byte, lowest group first: 96 01 gives 22 + (1 << 7) = 150. Running out of bytes
  // midway is InvalidVarint, not BufferUnderflow.
  bool varint(std::uint64_t* out) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= end_) return fail(DecodeFault::InvalidVarint);
      std::uint8_t b = p_[pos_++];
      // Nine bytes carry 63 bits, so the tenth has room for one more. A larger value would
      // overflow 64 bits, and a set continuation bit would make the varint too long; both are
      // above 1.
      if (i == 9 && b > 1) return fail(DecodeFault::InvalidVarint);
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        *out = value;
        return true;
      }
    }
    return fail(DecodeFault::InvalidVarint);
  }

  // The order of the checks decides which fault is reported: key 7 has both field number 0 and
  // wire type 7, and is refused for its wire type.
  bool key(std::uint32_t* tag, int* wt) {
    std::uint64_t k;
    if (!varint(&k)) return false;
    if (k > 0xFFFFFFFFull) return fail(DecodeFault::InvalidKey, fmt::format("invalid key value: {}", k));
    int w = static_cast<int>(k & 7);
    if (w > 5) return fail(DecodeFault::InvalidWireTypeValue, fmt::format("invalid wire type value: {}", w));
    *tag = static_cast<std::uint32_t>(k >> 3);
    *wt = w;
    if (*tag == 0) return fail(DecodeFault::InvalidTag);
    return true;
  }

  bool advance(std::uint64_t n) {
    // Compared by subtraction because pos_ + n could wrap for a huge n; pos_ never exceeds end_,
    // so the difference cannot.
    if (n > end_ - pos_) return fail(DecodeFault::BufferUnderflow);
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  // Reads a length prefix and checks that the bytes behind it are in the buffer.
  bool length(std::uint64_t* len) {
    if (!varint(len)) return false;
    // Callers rely on this check when they add the length to pos_: the sum can neither wrap nor
    // pass end_.
    if (*len > end_ - pos_) return fail(DecodeFault::BufferUnderflow);
    return true;
  }

  bool skip(int wt, std::uint32_t tag, int budget) {
    // Tested before the wire type, so once the budget is used up even an unknown varint is
    // refused, while a known scalar at the same depth is still read.
    if (budget <= 0) return fail(DecodeFault::RecursionLimit);
    std::uint64_t v;
    switch (wt) {
      case kVarint: return varint(&v);
      case kFixed32: return advance(4);
      case kFixed64: return advance(8);
      case kLen:
        if (!varint(&v)) return false;
        return advance(v);
      case kStartGroup:
        // A group has no length, so its fields are skipped one by one until the end tag with the
        // same field number. For field 3 the group opens with key 27 (3 * 8 + 3) and closes with
        // key 28.
        for (;;) {
          std::uint32_t inner_tag;
          int inner_wt;
          if (!key(&inner_tag, &inner_wt)) return false;
          if (inner_wt == kEndGroup) {
            if (inner_tag != tag) return fail(DecodeFault::UnexpectedEndGroup);
            return true;
          }
          if (!skip(inner_wt, inner_tag, budget - 1)) return false;
        }
      // An end-group key that closes no open group lands here.
      default: return fail(DecodeFault::UnexpectedEndGroup);
    }
  }

  // Called only with varint, fixed32 or fixed64, so the default case is the eight-byte one.
  bool scalar(int wt) {
    std::uint64_t v;
    switch (wt) {
      case kVarint: return varint(&v);
      case kFixed32: return advance(4);
      default: return advance(8);
    }
  }

  bool known_field(const pb::FieldDescriptor* f, int wt, int budget) {
    const int expected = expected_wire_type(f);
    if (wt != expected) {
      // Repeated numeric fields are read packed and unpacked alike.
      const bool packed_form = wt == kLen && f->is_packable();
      if (!packed_form) {
        return fail(DecodeFault::WrongWireType,
                    fmt::format("invalid wire type: {} (expected {})", wire_type_name(wt),
                                wire_type_name(expected)));
      }
      std::uint64_t len;
      if (!length(&len)) return false;
      const std::size_t limit = pos_ + static_cast<std::size_t>(len);
      // Elements may also overshoot: a packed fixed32 list of length 6 reads 4 and then 8 bytes.
      // That ends 2 past limit and fails below, or fails as BufferUnderflow if the buffer stops
      // sooner.
      while (pos_ < limit) {
        if (!scalar(expected)) return false;
      }
      if (pos_ != limit) return fail(DecodeFault::DelimitedLengthExceeded);
      return true;
    }
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_STRING: {
        std::uint64_t len;
        if (!length(&len)) return false;
        if (!kovra::text::valid_utf8(std::string_view(reinterpret_cast<const char*>(p_ + pos_), static_cast<std::size_t>(len)))) return fail(DecodeFault::InvalidUtf8);
        pos_ += static_cast<std::size_t>(len);
        return true;
      }
      case pb::FieldDescriptor::TYPE_BYTES: {
        std::uint64_t len;
        if (!length(&len)) return false;
        pos_ += static_cast<std::size_t>(len);
        return true;
      }
      case pb::FieldDescriptor::TYPE_MESSAGE: {
        // The outermost message starts with 100, so the hundredth nested level runs with budget 0
        // and a further one is refused here. Map entries are messages too and use up a level.
        if (budget <= 0) return fail(DecodeFault::RecursionLimit);
        std::uint64_t len;
        if (!length(&len)) return false;
        return message(f->message_type(), pos_ + static_cast<std::size_t>(len), budget - 1);
      }
      case pb::FieldDescriptor::TYPE_GROUP:
        // Groups exist only in proto2 schemas, which the system does not use.
        return skip(wt, static_cast<std::uint32_t>(f->number()), budget);
      default: return scalar(wt);
    }
  }

  // Borrowed, not owned: the bytes must outlive the walker.
  const std::uint8_t* p_;
  std::size_t pos_ = 0;
  std::size_t end_;
  DecodeFault fault_ = DecodeFault::InvalidVarint;
  std::string detail_;
  std::vector<std::pair<std::string, std::string>> steps_;
};

// Recursive types would loop forever without seen. A type met again adds nothing: it is either
// still being searched further up or was already found to have no floats, as a hit ends the whole
// search.
bool has_floats(const pb::Descriptor* type, std::unordered_set<const pb::Descriptor*>& seen) {
  if (!seen.insert(type).second) return false;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE || f->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT) {
      return true;
    }
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && has_floats(f->message_type(), seen)) return true;
  }
  return false;
}

bool type_has_floats(const pb::Descriptor* type) {
  static std::mutex mu;
  static std::unordered_map<const pb::Descriptor*, bool> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(type);
  if (it != cache.end()) return it->second;
  std::unordered_set<const pb::Descriptor*> seen;
  bool result = has_floats(type, seen);
  // Only the starting type is cached. Results for inner types can be incomplete in a cycle: if A
  // holds B and then a double, and B holds A, the search inside B finds A already seen and returns
  // false.
  cache.emplace(type, result);
  return result;
}

}  // namespace

Result<void, DecodeFault> validate(const pb::Descriptor* type, std::span<const std::uint8_t> bytes) {
  Walker walker(bytes.data(), bytes.size());
  if (!walker.message(type, bytes.size(), kRecursionLimit)) return std::unexpected(walker.error());
  return {};
}

Result<void, DecodeFault> decode(std::span<const std::uint8_t> bytes, pb::Message& out) {
  out.Clear();
  if (auto ok = validate(out.GetDescriptor(), bytes); !ok) return ok;
  pb::io::CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
  // The walk above has bounded the nesting; let the parser follow it (unknown groups included).
  in.SetRecursionLimit(2 * kRecursionLimit + 8);
  // Also catches a parse that stopped before the end of the input. Whatever was merged by then is
  // cleared, so the caller gets no partial message.
  if (!out.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    out.Clear();
    return fail(DecodeFault::BufferUnderflow, "failed to decode Protobuf message: buffer underflow");
  }
  // Fields the schema does not define are skipped, not carried along.
  out.DiscardUnknownFields();
  return {};
}

// Works in place. ListFields fills a separate vector first, so clearing a field inside the loop
// does not disturb the iteration.
void normalize_negative_zero(pb::Message& msg) {
  const pb::Reflection* r = msg.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        if (f->is_repeated()) {
          for (int i = 0; i < r->FieldSize(msg, f); ++i) {
            // Both zeros compare equal to 0.0, so +0.0 is simply rewritten. List elements are
            // kept, since removing one would shift the others.
            if (r->GetRepeatedDouble(msg, f, i) == 0.0) r->SetRepeatedDouble(&msg, f, i, 0.0);
          }
        } else if (r->GetDouble(msg, f) == 0.0) {
          r->SetDouble(&msg, f, 0.0);
          // Without presence, a zero is the same as unset, and clearing keeps it off the wire. A
          // field with presence stays set and is written as +0.0.
          if (!f->has_presence()) r->ClearField(&msg, f);
        }
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        if (f->is_repeated()) {
          for (int i = 0; i < r->FieldSize(msg, f); ++i) {
            if (r->GetRepeatedFloat(msg, f, i) == 0.0f) r->SetRepeatedFloat(&msg, f, i, 0.0f);
          }
        } else if (r->GetFloat(msg, f) == 0.0f) {
          r->SetFloat(&msg, f, 0.0f);
          if (!f->has_presence()) r->ClearField(&msg, f);
        }
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        if (f->is_repeated()) {
          // Reflection shows a map as a repeated list of entry messages, so floating-point map
          // values are reached through here.
          for (int i = 0; i < r->FieldSize(msg, f); ++i) normalize_negative_zero(*r->MutableRepeatedMessage(&msg, f, i));
        } else {
          normalize_negative_zero(*r->MutableMessage(&msg, f));
        }
        break;
      default: break;
    }
  }
}

std::string encode(const pb::Message& msg) {
  std::string out;
  if (type_has_floats(msg.GetDescriptor())) {
    // Normalising edits the message, and msg is const, so the work is done on a copy.
    std::unique_ptr<pb::Message> copy(msg.New());
    copy->CopyFrom(msg);
    normalize_negative_zero(*copy);
    copy->SerializeToString(&out);
  } else {
    msg.SerializeToString(&out);
  }
  return out;
}

}  // namespace kovra::rpc
