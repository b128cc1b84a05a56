// Failures of the hypervisor control. The message is the text callers embed in their replies.
#pragma once

#include <string_view>

#include "kovra/base/error.h"

namespace kovra::vmm {

enum class HypervisorErrorKind {
  InvalidArgument,  // a VM id or configuration value refused before anything was touched
  Io,               // a file, directory or spawn failure
  Api,              // a REST call to the hypervisor failed
  Launch,           // the hypervisor or genisoimage did not start as expected
  Process,          // a process could not be signalled or waited for
};

std::string_view describe(HypervisorErrorKind kind);

using HypervisorError = Error<HypervisorErrorKind>;

}  // namespace kovra::vmm
