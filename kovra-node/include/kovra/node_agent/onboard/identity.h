// The node's identity files in the state directory: "key.pem" (0600), "cert.pem",
// "ca.pem", and "state.toml", whose presence means the node is onboarded and which is
// therefore written last.
//
// Every file is replaced atomically; a secret is written into a file created
// O_CREAT|O_EXCL|O_NOFOLLOW with mode 0600 before its first byte, so no other user can
// ever read it and no planted link is followed.
//
// A renewal swaps key and certificate as a pair: both are staged as new files and
// synced, then the key is renamed over "key.pem" and the certificate over "cert.pem",
// the directory synced after each rename. `finish_interrupted_swap` (run before the
// tunnel reads the files) completes a swap that a crash cut after the key's rename and
// discards one cut before it, so the files on disk are always a matching pair.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace kovra::node_agent {

inline constexpr std::string_view kKeyFile = "key.pem";
inline constexpr std::string_view kCertFile = "cert.pem";
inline constexpr std::string_view kCaFile = "ca.pem";
inline constexpr std::string_view kStagedKeyFile = "key.pem.new";
inline constexpr std::string_view kStagedCertFile = "cert.pem.new";

// Replaces `path` with `data`, mode 0600 (also when the old file had a wider mode).
std::expected<void, std::error_code> write_secret_file(const std::filesystem::path& path, std::string_view data);
// Replaces `path` with `data`, mode 0644.
std::expected<void, std::error_code> write_public_file(const std::filesystem::path& path, std::string_view data);

// Points a test can stop the swap at (after the named step has completed).
enum class SwapStep { KeyStaged, CertStaged, Staged, KeyRenamed, CertRenamed };

struct SwapError {
  enum class File { Key, Cert };
  File file;
  std::string cause;  // the operating system's text
};

// Installs a renewed key and certificate in `dir` as described above. `after_step`
// (tests only) runs after each step.
std::expected<void, SwapError> swap_identity(const std::filesystem::path& dir, std::string_view key_pem,
                                             std::string_view cert_pem,
                                             const std::function<void(SwapStep)>& after_step = {});

enum class SwapRecovery { Nothing, Discarded, Finished };
// Completes or discards a swap a crash interrupted (see above).
SwapRecovery finish_interrupted_swap(const std::filesystem::path& dir);

}  // namespace kovra::node_agent
