// The files a pod start makes: the copy of the guest root image in the VM directory and the
// pod's scratch disk. Both are owner-only (files 0600, directories made here 0700) and made
// without following a link at their own name; an existing file is replaced whole (the root copy)
// or emptied (the scratch disk). Blocking; call from a handler thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kovra/vmm/pod_service/pod_spec.h"

namespace kovra::vmm {

// A pod's scratch disk: 8 GiB, set as a length (sparse, reads as zeros).
inline constexpr uint64_t kScratchDiskBytes = 8ULL << 30;
inline constexpr std::string_view kScratchDiskName = "scratch.raw";

// Creates `dir` and its missing parents, each new one with mode 0700.
Result<void, PodErrorKind> make_private_dirs(const std::filesystem::path& dir);

// "<scratch_root>/<pod id>/scratch.raw", truncated to zero and then sized to `size`; gives its
// path. The pod id must be valid (validate_pod_id).
Result<std::filesystem::path, PodErrorKind> create_scratch_disk(const std::filesystem::path& scratch_root,
                                                               std::string_view pod_id,
                                                               uint64_t size = kScratchDiskBytes);

// A full copy of `from` at `to` (a reflink where the file system allows), replacing what is there.
Result<void, PodErrorKind> copy_root_image(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kovra::vmm
