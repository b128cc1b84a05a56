// The control plane's side of adoption: sealing a KEK to a node's sealing key, written
// here from the protocol (X25519 with a fresh ephemeral key, HKDF-SHA256 with the
// adoption label as salt and info, AES-256-GCM with the label as additional data) and
// the KEK fingerprint (BLAKE3 of the fingerprint label and the KEK).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

#include "kovra/base/blake3.h"
#include "kovra/base/text.h"
#include "kovra/node_agent/cplanehost/labels.h"
#include "kovra/testing/fake_cplane.h"

namespace kovra::testing {
namespace {

// OpenSSL takes unsigned char pointers; the overload for a mutable std::string gives access to
// buffers it writes into, which must be sized beforehand.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// A deleter that carries its free function as a template argument has no state, so the pointers
// below are built from a raw pointer alone.
template <auto F>
struct Free {
  template <typename T>
  void operator()(T* p) const {
    F(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX_free>>;

}  // namespace

std::string kek_fingerprint_of(std::string_view kek) {
  // The label goes in before the KEK, so the result differs from a plain BLAKE3 of the key. The
  // first 16 digest bytes are kept, which gives 32 hex characters.
  Blake3 h;
  h.update(kovra::node_agent::kKekFingerprintLabel).update(kek);
  auto d = h.finalize();
  return text::hex(d.data(), 16);
}

// Agrees on a secret between a one-off key and the node's key, derives an AES key from it and
// encrypts under that. The node can repeat the derivation from its private key and
// ephemeral_pubkey, so neither the secret nor the AES key is returned.
std::expected<SealedKek, std::string> seal_kek(std::string_view seal_pubkey, std::string_view kek) {
  // OpenSSL refuses a raw X25519 key that is not 32 bytes long, so this call is also the length
  // check on seal_pubkey.
  Pkey node(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(seal_pubkey), seal_pubkey.size()));
  if (!node) return std::unexpected(std::string("the node's sealing key is not an X25519 public key"));
  Pkey ephemeral(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  SealedKek out;
  out.ephemeral_pubkey.resize(32);
  size_t len = 32;
  if (!ephemeral || EVP_PKEY_get_raw_public_key(ephemeral.get(), bytes(out.ephemeral_pubkey), &len) != 1) {
    return std::unexpected(std::string("ephemeral key"));
  }
  PkeyCtx agree(EVP_PKEY_CTX_new(ephemeral.get(), nullptr));
  std::string secret(32, '\0');
  // The length is read as the buffer's capacity and overwritten with the size produced, so it is
  // set again before each use.
  len = secret.size();
  if (!agree || EVP_PKEY_derive_init(agree.get()) <= 0 || EVP_PKEY_derive_set_peer(agree.get(), node.get()) <= 0 ||
      EVP_PKEY_derive(agree.get(), bytes(secret), &len) <= 0) {
    return std::unexpected(std::string("key agreement"));
  }

  std::string label(kovra::node_agent::kAdoptionLabel);
  std::string key(32, '\0');
  PkeyCtx hkdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  size_t key_len = key.size();
  if (!hkdf || EVP_PKEY_derive_init(hkdf.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(hkdf.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(hkdf.get(), bytes(label), static_cast<int>(label.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(hkdf.get(), bytes(secret), static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(hkdf.get(), bytes(label), static_cast<int>(label.size())) <= 0 ||
      EVP_PKEY_derive(hkdf.get(), bytes(key), &key_len) <= 0) {
    return std::unexpected(std::string("HKDF"));
  }

  out.nonce.resize(12);
  RAND_bytes(bytes(out.nonce), 12);
  CipherCtx c(EVP_CIPHER_CTX_new());
  std::string sealed(kek.size() + 16, '\0');
  int n = 0, total = 0;
  // The additional data must go in before the plaintext, and a null output pointer is what marks
  // it as such. Each update overwrites n, so afterwards it holds the ciphertext length alone.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(out.nonce)) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, bytes(label), static_cast<int>(label.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), bytes(sealed), &n, bytes(kek), static_cast<int>(kek.size())) != 1) {
    return std::unexpected(std::string("AES-GCM"));
  }
  total = n;
  // GCM adds no padding: a 32-byte KEK gives total 32 and a final n of 0, so the tag lands at
  // offset 32 and the result is 48 bytes. The tag exists only after the final call.
  if (EVP_EncryptFinal_ex(c.get(), bytes(sealed) + total, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, bytes(sealed) + total + n) != 1) {
    return std::unexpected(std::string("AES-GCM tag"));
  }
  sealed.resize(static_cast<size_t>(total + n) + 16);
  out.sealed_kek = std::move(sealed);
  return out;
}

}  // namespace kovra::testing
