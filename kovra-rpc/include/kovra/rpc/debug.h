// Debug rendering of any message for logs and test failures, with secrets masked.
//
// Renders `Type { field: value, nested: Inner { .. }, list: [a, b] }` on one line, listing only
// fields that are set. Text and bytes of secret fields (credentials such as a repository's
// `secret_key`, registry passwords, tokens, private keys) are replaced by "<redacted>" whatever
// message they sit in; other bytes fields show only their length. Use this, never protobuf's
// DebugString, wherever a message may reach a log line.
#pragma once

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace kovra::rpc {

// True for fields whose value must never be rendered: names containing "secret", "password",
// "passwd", "token" or "private_key", and the sealed key-encryption key.
bool is_secret_field(const google::protobuf::FieldDescriptor& field);

std::string debug_string(const google::protobuf::Message& msg);

}  // namespace kovra::rpc
