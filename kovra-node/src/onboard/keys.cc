/*
 * Makes the node's P-256 key with its certificate signing request, and tells whether a certificate
 * belongs to a key. Keys and certificates cross this interface as PEM text, and OpenSSL objects
 * stay inside. Bootstrap uses the first part, and the recovery of an interrupted identity swap
 * uses the second.
 */
#include "kovra/node_agent/onboard/keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kovra/node_agent/tunnel/stream.h"

namespace kovra::node_agent {
namespace {

// The data pointer belongs to the BIO and has no terminating zero, so the text is copied by length
// while the BIO is alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

std::expected<KeyAndCsr, KeyError> generate_key_and_csr(std::optional<std::string_view> common_name) {
  auto fail = [](KeyError::Stage stage, const char* fallback) {
    return std::unexpected(KeyError{stage, openssl_error_text(fallback)});
  };
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(KeyError::Stage::Keypair, "key generation failed");

  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  // Version 0 is how a version 1 request is encoded.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return fail(KeyError::Stage::Csr, "request set-up failed");
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // Without a common name the subject stays empty. The public key must be set before signing,
  // since the signature covers it. X509_REQ_sign returns the signature's length, not 1, hence the
  // test for <= 0.
  if ((common_name && X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                                 reinterpret_cast<const unsigned char*>(common_name->data()),
                                                 static_cast<int>(common_name->size()), -1, 0) != 1) ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return fail(KeyError::Stage::Csr, "signing the request failed");
  }
  BioPtr csr_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509_REQ(csr_bio.get(), req.get()) != 1) return fail(KeyError::Stage::Csr, "PEM encoding failed");
  // The null cipher writes the private key unencrypted.
  if (PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(KeyError::Stage::Csr, "PEM encoding failed");
  }
  return KeyAndCsr{bio_text(key_bio.get()), bio_text(csr_bio.get())};
}

// Has three outcomes: true, false for a well-formed pair that does not belong together, and an
// error when either text does not parse. Callers must test the error before the value.
std::expected<bool, std::string> certificate_matches_key(std::string_view cert_pem, std::string_view key_pem) {
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::unexpected("the certificate does not parse: " + openssl_error_text("no certificate"));
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected("the key does not parse: " + openssl_error_text("no key"));
  bool matches = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();  // a mismatch leaves its reason queued
  return matches;
}

}  // namespace kovra::node_agent
