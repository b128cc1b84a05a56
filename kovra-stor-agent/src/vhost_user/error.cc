/*
 * Turns error kinds and errno values into text: os_error builds a failed result of kind Os reading
 * "step: errno text", and debug prints an error's kind followed by its quoted message in
 * parentheses.
 */
#include "kovra/stor_agent/vhost_user/error.h"

#include <fmt/format.h>

namespace kovra::stor_agent::vhost_user {

std::string_view describe(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Os: return "Os";
    case IoErrorKind::Protocol: return "Protocol";
    case IoErrorKind::GuestMemory: return "GuestMemory";
  }
  return "Other";
}

std::unexpected<IoError> os_error(std::string_view what, int err) {
  return kovra::fail(IoErrorKind::Os, fmt::format("{}: {}", what, kovra::errno_text(err)));
}

std::string debug(const IoError& e) { return fmt::format("{}({:?})", describe(e.kind()), e.message()); }

}  // namespace kovra::stor_agent::vhost_user
