// The error of the vhost-user framework and of the back ends it drives: an I/O error with a kind
// and a text. Back ends report their own failures as kind Other with a text of their own.
#pragma once

#include <string>
#include <string_view>

#include "kovra/base/error.h"

namespace kovra::stor_agent::vhost_user {

enum class IoErrorKind : uint8_t {
  Other,       // a refusal or fault with its own text
  Os,          // a failed system call; the text names the call and the system's error
  Protocol,    // the front end broke the protocol (bad message, bad ring, bad memory table)
  GuestMemory, // the front end's memory faulted when touched (it shrank the file behind a region)
};
std::string_view describe(IoErrorKind kind);

using IoError = kovra::Error<IoErrorKind>;
template <typename T>
using Result = kovra::Result<T, IoErrorKind>;

inline std::unexpected<IoError> other(std::string text) { return kovra::fail(IoErrorKind::Other, std::move(text)); }
inline std::unexpected<IoError> protocol(std::string text) {
  return kovra::fail(IoErrorKind::Protocol, std::move(text));
}
inline std::unexpected<IoError> guest_memory(std::string text) {
  return kovra::fail(IoErrorKind::GuestMemory, std::move(text));
}
// "<what>: <the system's text for errno>".
std::unexpected<IoError> os_error(std::string_view what, int err);

// The debug form embedded in the texts of callers: "Kind(text)".
std::string debug(const IoError& e);

}  // namespace kovra::stor_agent::vhost_user
