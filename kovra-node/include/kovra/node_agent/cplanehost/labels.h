// The two fixed labels this node shares with the control plane. Both sides must use the
// same bytes: a different fingerprint label makes every placement's KEK check fail, a
// different adoption label makes every sealed KEK fail to authenticate.
#pragma once

#include <string_view>

namespace kovra::node_agent {

// Hashed in front of the KEK for its fingerprint.
inline constexpr std::string_view kKekFingerprintLabel = "kovra-kek-v1";
// HKDF salt and info of the sealing key, and the additional data of the sealed KEK.
inline constexpr std::string_view kAdoptionLabel = "kovra-cplane-adoption-kek-v1";

static_assert(kKekFingerprintLabel.size() == 12);
static_assert(kAdoptionLabel.size() == 28);

}  // namespace kovra::node_agent
