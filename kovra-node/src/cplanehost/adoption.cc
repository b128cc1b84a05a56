// Adoption: the sealing and raft keys, the unsealing of the KEK and the installation of
// the adoption files as one set.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "internal.h"
#include "kovra/base/fs.h"
#include "kovra/node_agent/cplanehost/cplanehost.h"
#include "kovra/node_agent/cplanehost/labels.h"
#include "kovra/node_agent/onboard/keys.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {

using cplanehost_detail::kTarget;
using cplanehost_detail::os_error;

namespace {

// AES-256 takes a 32-byte key. open_sealed() does not check the key's length, so it relies on
// derive() returning exactly this many bytes.
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
// Two overloads let one deleter serve both the fetched algorithm and the context made from it.
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* k) const { EVP_KDF_CTX_free(k); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string base64_standard(std::string_view data) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes at the end. For 32 bytes that is 4 * 11 + 1 = 45; the call returns 44
  // and the resize below drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(data), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// X25519 between our private key and their 32-byte public key.
std::optional<std::string> agree(EVP_PKEY* ours, std::string_view their_public) {
  if (their_public.size() != 32) return std::nullopt;
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(their_public), their_public.size()));
  if (!theirs) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(ours, nullptr));
  size_t len = 0;
  // The derive call with a null output only asks for the length of the secret, so the buffer can
  // be sized before the real derivation.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0) {
    return std::nullopt;
  }
  std::string secret(len, '\0');
  // The library refuses a public key of small order, whose shared secret is all zeros.
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) <= 0) return std::nullopt;
  secret.resize(len);
  return secret;
}

// AES-256-GCM open of `sealed` (ciphertext then tag) with the adoption label as
// additional data; none when it does not authenticate.
std::optional<std::string> open_sealed(std::string_view key, std::string_view nonce, std::string_view sealed) {
  // Without this check the subtraction below would wrap around for input shorter than a tag. Input
  // of 48 bytes splits into 32 of ciphertext and 16 of tag.
  if (sealed.size() < kTagLen) return std::nullopt;
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagLen);
  // Copied because the control call that sets the tag takes a non-const pointer, which a
  // string_view cannot give.
  std::string tag(sealed.substr(sealed.size() - kTagLen));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string plain(ciphertext.size(), '\0');
  int len = 0;
  // The order matters. The cipher is chosen first, the nonce length is set before key and nonce go
  // in, the label is fed with a null output so that it counts as additional data, and only then
  // comes the ciphertext. The second update overwrites len, which from there on is the number of
  // plaintext bytes.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kAdoptionLabel), static_cast<int>(kAdoptionLabel.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1) {
    return std::nullopt;
  }
  int final_len = 0;
  // The tag is compared here. Until this succeeds the bytes in plain are unauthenticated, which is
  // why a failure returns nothing instead of what was decrypted.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<size_t>(len + final_len));
  return plain;
}

// One file of the set: its temporary (the target's name with the extension "tmp") and mode.
struct SetFile {
  std::filesystem::path target;
  std::filesystem::path tmp;
  mode_t mode;
  std::string name;  // for the step names
};

// The order is a contract: install_adoption_files() pairs these entries by index with its contents
// array (CA, certificate, key, KEK). Each temporary lies beside its target, as tls/ca.tmp for
// tls/ca.pem, so the later rename stays within one directory and replaces the target in one step.
// CplaneHost::adopted() looks for the same four targets, so a change here needs one there.
std::vector<SetFile> set_files(const std::filesystem::path& data_dir) {
  const auto tls = data_dir / kRaftTlsDir;
  std::vector<SetFile> files;
  auto add = [&](const std::filesystem::path& target, mode_t mode) {
    auto tmp = target;
    tmp.replace_extension("tmp");
    files.push_back({target, tmp, mode, target.filename().string()});
  };
  add(tls / "ca.pem", 0644);
  add(tls / "cert.pem", 0644);
  add(tls / "key.pem", 0600);
  add(data_dir / kKekFile, 0600);
  return files;
}

// A created or renamed file survives a crash only once its directory is synced too, and the set
// spans two directories. Stops at the first failure.
std::expected<void, std::string> sync_dirs(const std::filesystem::path& data_dir) {
  for (const auto& dir : {data_dir / kRaftTlsDir, data_dir}) {
    if (auto synced = sync_dir(dir); !synced) return std::unexpected(os_error("sync", dir, synced.error()));
  }
  return {};
}

}  // namespace

namespace cplanehost_detail {

// Settles what an interrupted installation left behind; the caller must hold files_lock(). The
// commit file decides the direction: when it exists, all temporaries were complete and durable, so
// the remaining ones are renamed into place; when it does not, they are deleted. Returns whether
// there was anything to settle.
bool finish_interrupted_locked(const std::filesystem::path& data_dir) {
  const auto commit = data_dir / kAdoptionCommitFile;
  const bool committed = ::access(commit.c_str(), F_OK) == 0;
  // A commit file without temporaries still counts as work: the run ended after the last rename,
  // and the mark has yet to be removed.
  bool acted = committed;
  for (const auto& f : set_files(data_dir)) {
    std::error_code ec;
    // In a committed set a missing temporary means its rename already happened. After a crash
    // behind the second rename, ca.pem and cert.pem are skipped here and key.pem and the KEK are
    // moved.
    if (!std::filesystem::exists(std::filesystem::symlink_status(f.tmp, ec))) continue;
    acted = true;
    if (committed) {
      std::filesystem::rename(f.tmp, f.target, ec);
    } else {
      std::filesystem::remove(f.tmp, ec);  // never committed: the set in place stays
    }
    if (ec) kovra::tracing::warn(kTarget, "could not settle an adoption file", {{"error", os_error("settle", f.tmp, ec)}});
  }
  // The usual case: nothing was left over, so no directory is synced.
  if (!acted) return false;
  (void)sync_dirs(data_dir);
  // The mark goes last, after the directories were synced. If it vanished first, a crash could
  // leave temporaries that the next run would take for uncommitted and delete, mixing old and new
  // files.
  if (committed) {
    std::error_code ec;
    std::filesystem::remove(commit, ec);
    (void)sync_dir(data_dir);
  }
  return true;
}

}  // namespace cplanehost_detail

// A newer pending adoption overwrites an unused one, whose keys are then gone.
void AdoptionSlot::replace(PendingAdoption pending) {
  std::lock_guard lock(mu_);
  pending_ = std::move(pending);
}

// Empties the slot under the same lock, so of two concurrent callers just one gets the pending
// adoption and the other gets nothing.
std::optional<PendingAdoption> AdoptionSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, std::nullopt);
}

// HKDF with SHA-256 turns the raw X25519 secret into the AES key. The adoption label serves as
// both salt and info, and the sealing side has to use the same values to reach the same key.
std::expected<std::string, std::string> derive(std::string_view shared_secret) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::unexpected(openssl_error_text("HKDF is not available"));
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::unexpected(openssl_error_text("HKDF context"));
  // The parameters below hold pointers, not copies, and want them non-const. These local strings
  // must therefore outlive the EVP_KDF_derive call.
  std::string label(kAdoptionLabel);
  std::string secret(shared_secret);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, label.data(), label.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, label.data(), label.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string key(kKeyLen, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(), params) != 1) {
    return std::unexpected(openssl_error_text("HKDF failed"));
  }
  return key;
}

// Installs the four files so that a crash leaves either the old set or one that
// finish_interrupted_locked() can complete. The turning point is the commit file: an attempt that
// ends before it is rolled back by the next run, one that ends after it is rolled forward.
// before_step, when given, hears the name of each step just before it runs: "write ca.pem",
// "commit", "rename ca.pem", "done".
std::expected<void, std::string> install_adoption_files(const std::filesystem::path& data_dir,
                                                        const AdoptionFiles& files,
                                                        const std::function<void(std::string_view)>& before_step) {
  auto step = [&](const std::string& name) {
    if (before_step) before_step(name);
  };
  // Held to the end, also while before_step runs. The callback must not call anything that takes
  // this lock, such as finish_interrupted_adoption(), or it would deadlock.
  std::lock_guard lock(cplanehost_detail::files_lock());
  // Leftovers must be settled before new temporaries are written. An old commit file beside
  // half-written new ones would otherwise make a later recovery install incomplete files.
  if (cplanehost_detail::finish_interrupted_locked(data_dir)) {
    kovra::tracing::warn(kTarget, "finished a control-plane adoption that was interrupted");
  }
  const auto tls = data_dir / kRaftTlsDir;
  {
    std::error_code ec;
    std::filesystem::create_directories(tls, ec);
    if (ec) return std::unexpected(os_error("create", tls, ec));
  }
  const auto set = set_files(data_dir);
  const std::string kek_text = base64_standard(files.kek);
  // Same order as set_files(). The KEK is stored as base64 text, which
  // CplaneHost::kek_fingerprint() decodes again; the other three are written as given.
  const std::string_view contents[] = {files.ca_pem, files.cert_pem, files.key_pem, kek_text};
  // Every temporary is written and durable before anything is renamed.
  for (size_t i = 0; i < set.size(); ++i) {
    step("write " + set[i].name);
    if (auto written = write_fresh_file(set[i].tmp, contents[i], set[i].mode); !written) {
      return std::unexpected(os_error("write", set[i].tmp, written.error()));
    }
  }
  if (auto synced = sync_dirs(data_dir); !synced) return std::unexpected(synced.error());
  step("commit");
  const auto commit = data_dir / kAdoptionCommitFile;
  // Empty on purpose: recovery tests only whether the file exists.
  if (auto made = write_fresh_file(commit, "", 0600); !made) return std::unexpected(os_error("write", commit, made.error()));
  // The mark has to be durable before the first rename. If a crash lost it after some renames,
  // recovery would delete the remaining temporaries and leave a mixed set.
  if (auto synced = sync_dir(data_dir); !synced) return std::unexpected(os_error("sync", data_dir, synced.error()));
  for (const auto& f : set) {
    step("rename " + f.name);
    std::error_code ec;
    std::filesystem::rename(f.tmp, f.target, ec);
    // Returning here leaves the commit file in place, so the next run tries the remaining renames
    // again.
    if (ec) return std::unexpected(os_error("rename to", f.target, ec));
  }
  if (auto synced = sync_dirs(data_dir); !synced) return std::unexpected(synced.error());
  step("done");
  std::error_code ec;
  // Failure to remove the mark is not reported, since the set is already in place. A mark that
  // stays behind is cleared by the next recovery.
  std::filesystem::remove(commit, ec);
  (void)sync_dir(data_dir);
  return {};
}

// Entry point for callers that do not hold the lock; the mutex is not recursive, so code that
// already holds it calls the _locked form directly.
bool finish_interrupted_adoption(const std::filesystem::path& data_dir) {
  std::lock_guard lock(cplanehost_detail::files_lock());
  return cplanehost_detail::finish_interrupted_locked(data_dir);
}

// Creates two independent key pairs: an X25519 pair to which the KEK will be sealed, and the raft
// key with its signing request. The private halves go into offer.pending, which has to be kept
// until install_adoption(); the public key and the CSR are the parts meant for the control plane.
std::expected<AdoptionOffer, std::string> CplaneHost::begin_adoption(uint64_t raft_id) const {
  PkeyPtr sealing(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!sealing) return std::unexpected("could not generate a sealing key");
  std::string pub(32, '\0');
  size_t pub_len = pub.size();
  // pub_len holds the buffer size going in and the written size coming out, so the second test
  // insists on exactly 32 bytes.
  if (EVP_PKEY_get_raw_public_key(sealing.get(), reinterpret_cast<unsigned char*>(pub.data()), &pub_len) != 1 ||
      pub_len != pub.size()) {
    return std::unexpected("could not derive the sealing public key");
  }
  auto raft = generate_key_and_csr(std::nullopt);
  if (!raft) {
    return std::unexpected((raft.error().stage == KeyError::Stage::Keypair ? "raft keypair: " : "raft CSR: ") +
                           raft.error().message);
  }
  AdoptionOffer offer;
  offer.pending = PendingAdoption{std::move(sealing), std::move(raft->key_pem), raft_id};
  offer.seal_pubkey = std::move(pub);
  offer.raft_csr_pem = std::move(raft->csr_pem);
  return offer;
}

// Completes what begin_adoption() started: key agreement, key derivation, unsealing and the
// fingerprint check all come before the first file is touched, so a bad request leaves the
// installed set as it was. The pending adoption must be the one whose public key the KEK was
// sealed to.
std::expected<void, std::string> CplaneHost::install_adoption(
    PendingAdoption pending, const kovra::node::InstallControlPlaneAdoptionRequest& request) const {
  auto secret = agree(pending.sealing_key.get(), request.seal_ephemeral_pubkey());
  if (!secret) return std::unexpected("key agreement failed — the sealing keys do not match");
  auto key = derive(*secret);
  if (!key) return std::unexpected("bad sealing key");
  // open_sealed() accepts whatever nonce length it is handed, so the length is enforced here.
  if (request.seal_nonce().size() != kNonceLen) return std::unexpected("bad sealing nonce");
  auto kek = open_sealed(*key, request.seal_nonce(), request.sealed_kek());
  if (!kek) return std::unexpected("the sealed KEK did not authenticate");
  const std::string fingerprint = node_agent::kek_fingerprint(*kek);
  // The fingerprint is computed over the raw unsealed key. An empty one in the request skips the
  // comparison.
  if (!request.kek_fingerprint().empty() && request.kek_fingerprint() != fingerprint) {
    return std::unexpected(fmt::format("the unsealed KEK fingerprints as {}, the control plane said {}", fingerprint,
                                       request.kek_fingerprint()));
  }
  AdoptionFiles files{request.ca_cert_pem(), request.raft_cert_pem(), std::move(pending.raft_key_pem), std::move(*kek)};
  if (auto installed = install_adoption_files(data_dir_, files); !installed) return installed;
  kovra::tracing::info(kTarget, "adopted as a control-plane member — KEK and raft identity installed",
                      {{"raft_id", pending.raft_id}});
  return {};
}

}  // namespace kovra::node_agent
