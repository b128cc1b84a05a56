// Helpers beside the `kovra` package's messages (VmService, PodService).
//
// Names of VM states and boot modes as they appear in log lines and messages, and the float
// clean-up that keeps −0.0 off the wire: a float or double field at −0.0 counts as zero and is not
// written, while the generated encoder would write it.
#pragma once

#include <cstdint>
#include <string>

#include "kovra/vmm.pb.h"

namespace kovra::vmm_wire {

// "Unspecified", "Stopped", "Starting", "Running", "Stopping"; any other value as its decimal text.
std::string vm_state_name(std::int32_t state);

// "Unspecified", "Disk", "Kernel"; any other value as its decimal text.
std::string boot_mode_name(std::int32_t mode);

// Replaces −0.0 with +0.0 in every float and double field, so the encoder leaves it out. NaN stays
// (it is written).
void clear_negative_zeros(SystemInfo& info);
void clear_negative_zeros(PodMetrics& metrics);

}  // namespace kovra::vmm_wire
