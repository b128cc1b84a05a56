// The slice file of the direct mode: a JSON document holding a small part of an
// assignment (generation, leader term, networks, volumes, vNICs and VMs), turned into
// the NodeAssignment that the reconcile pass levels in place of one pushed by the
// control plane.
//
// Reading is all or nothing. Keys the document does not define are ignored at every
// level; a repeated key, a missing required field, a value of the wrong type or a
// number outside its range fails the whole file with a message that names the field
// and ends " at line L column C".
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kovra/node.pb.h"

namespace kovra::node_agent {

// The assignment of a slice document given as text.
std::expected<kovra::node::NodeAssignment, std::string> parse_slice(std::string_view text);

// Reads the file at `path` (UTF-8) and converts it with `parse_slice`.
std::expected<kovra::node::NodeAssignment, std::string> load_slice(const std::filesystem::path& path);

}  // namespace kovra::node_agent
