// The hypervisor's REST API over its Unix socket: one HTTP/1.1 PUT per call on a connection of
// its own, bounded by a time limit (connect and response), plus the device id of a hot-plugged
// disk. None of these touch the Hypervisor record.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kovra/base/unique_fd.h"
#include "kovra/vmm/hypervisor/error.h"

namespace kovra::vmm {

// PUT without a body. Any response status counts as success; the body is not read.
Result<void, HypervisorErrorKind> ch_put_empty(const std::filesystem::path& socket, std::string_view api_path,
                                               std::chrono::milliseconds limit);
// The same on a connection made earlier (so the request reaches the process that served the
// socket then, even when the socket path has been taken over since). Closes the connection.
Result<void, HypervisorErrorKind> ch_put_empty_on(UniqueFd conn, std::string_view api_path,
                                                  std::chrono::milliseconds limit);

// PUT with `body` written compactly, object members in ascending key order. A status outside
// 200..299 fails with "cloud-hypervisor {path} failed ({code} {reason}): {body}".
Result<void, HypervisorErrorKind> ch_put_json(const std::filesystem::path& socket, std::string_view api_path,
                                              const nlohmann::json& body, std::chrono::milliseconds limit);

// "disk_" + the ASCII letters, digits and '_' of the disk file's stem ("x" when none remain).
std::string ch_device_id(std::string_view disk_path);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(long code);

}  // namespace kovra::vmm
