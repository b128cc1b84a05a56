/*
 * Turns a protobuf message into one line of text through reflection, with secret values masked.
 * debug_string starts the walk, render_message writes the type name and the fields that are set,
 * and render_value writes one value and goes back into render_message for a nested message.
 * Masking is decided from the field's name in render_message and passed down as a flag, so a new
 * secret field is masked only when its name matches is_secret_field. The whole walk appends to one
 * string, in field order.
 */
#include "kovra/rpc/debug.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/reflection.h>

namespace kovra::rpc {

namespace pb = google::protobuf;

// The words are looked for anywhere in the lowercased name: a field called authToken is masked
// through "token", while access_key contains none of them and stays readable.
bool is_secret_field(const pb::FieldDescriptor& field) {
  std::string name = field.name();
  // The unsigned char parameter matters, since tolower is undefined for negative values other than
  // EOF.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view word : {"secret", "password", "passwd", "token", "private_key"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  // Compared as a whole name, unlike the words above.
  return name == "sealed_kek";
}

namespace {

void quote(std::string& out, const std::string& text) {
  out += '"';
  // Read as unsigned so that bytes from 0x80 up are not negative and do not count as control
  // characters; UTF-8 text passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void render_message(std::string& out, const pb::Message& msg);

// A negative index selects the singular accessors, zero or more an element of a repeated field.
// The secret flag acts on string, bytes and message values.
void render_value(std::string& out, const pb::Message& msg, const pb::FieldDescriptor* f, int index,
                  bool secret) {
  const pb::Reflection* r = msg.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      out += fmt::format("{}", rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      out += fmt::format("{}", rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      out += fmt::format("{}", rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      out += fmt::format("{}", rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      out += fmt::format("{}", rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      out += fmt::format("{}", rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f)) ? "true" : "false";
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const pb::EnumValueDescriptor* v = rep ? r->GetRepeatedEnum(msg, f, index) : r->GetEnum(msg, f);
      out += v->name();
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // Tested before the bytes case, so a secret bytes field does not even show its length.
      if (secret) {
        out += "<redacted>";
        break;
      }
      // The reflection call may return a reference into this string, so it has to live as long as
      // text.
      std::string scratch;
      const std::string& text =
          rep ? r->GetRepeatedStringReference(msg, f, index, &scratch) : r->GetStringReference(msg, f, &scratch);
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        out += fmt::format("<{} bytes>", text.size());
      } else {
        quote(out, text);
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      const pb::Message& inner = rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f);
      // Only the type name is written; the inner fields are not visited, whatever their names.
      if (secret) {
        out += inner.GetDescriptor()->name();
        out += " { <redacted> }";
      } else {
        render_message(out, inner);
      }
      break;
    }
  }
}

void render_message(std::string& out, const pb::Message& msg) {
  const pb::Reflection* r = msg.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // Lists set fields and non-empty repeated ones, ordered by field number. A field without
  // presence that holds its default value is therefore left out.
  r->ListFields(msg, &fields);
  out += msg.GetDescriptor()->name();
  if (fields.empty()) {
    out += " {}";
    return;
  }
  out += " { ";
  bool first = true;
  for (const pb::FieldDescriptor* f : fields) {
    if (!first) out += ", ";
    first = false;
    out += f->name();
    out += ": ";
    const bool secret = is_secret_field(*f);
    if (f->is_repeated()) {
      out += '[';
      for (int i = 0; i < r->FieldSize(msg, f); ++i) {
        if (i > 0) out += ", ";
        render_value(out, msg, f, i, secret);
      }
      out += ']';
    } else {
      render_value(out, msg, f, -1, secret);
    }
  }
  out += " }";
}

}  // namespace

std::string debug_string(const pb::Message& msg) {
  std::string out;
  render_message(out, msg);
  return out;
}

}  // namespace kovra::rpc
