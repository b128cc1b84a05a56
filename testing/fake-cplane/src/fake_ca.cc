// The fake control plane's certificate authority.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <array>

#include "kovra/testing/fake_cplane.h"

namespace kovra::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Writes the key as unencrypted PKCS#8, since no cipher is passed. The data pointer refers to the
// BIO's own buffer, so the text is copied out before the BIO is freed.
std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string cert_to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Builds an extension from OpenSSL's configuration syntax. The context names both certificates
// because "hash" reads the subject's public key and "keyid" the issuer's key identifier, so both
// must already be in place. X509_add_ext stores a copy, hence the free of the local one.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext != nullptr) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// Fills in what all the certificates here share. The result has no issuer, extensions or signature
// yet: callers set the issuer name, add the extensions and sign last, because the signature covers
// everything before it.
CertPtr new_cert(const std::string& cn, EVP_PKEY* pub, long valid_secs) {
  CertPtr cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  std::array<unsigned char, 16> serial{};
  RAND_bytes(serial.data(), serial.size());
  // Clears the top bit so that the serial is a positive number that fits in 16 bytes; a first byte
  // of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial.data(), serial.size(), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting a minute in the past keeps a new certificate valid for a peer whose clock is slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_secs);
  X509_set_pubkey(cert.get(), pub);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct FakeCa::Impl {
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};
};

FakeCa::FakeCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
  impl_->cert = new_cert(common_name, impl_->key.get(), 30L * 24 * 3600);
  // Issuer and subject are the same name, and the signature below uses the certificate's own key:
  // this is what makes it a self-signed root.
  X509_set_issuer_name(impl_->cert.get(), X509_get_subject_name(impl_->cert.get()));
  add_ext(impl_->cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(impl_->cert.get(), impl_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(impl_->cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
  X509_sign(impl_->cert.get(), impl_->key.get(), EVP_sha256());
  cert_pem_ = cert_to_pem(impl_->cert.get());
  path_pem_ = cert_pem_;
}

FakeCa::FakeCa(const std::string& common_name, const FakeCa& issuer)
    : impl_(std::make_unique<Impl>()), intermediate_(true) {
  impl_->key = KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
  impl_->cert = new_cert(common_name, impl_->key.get(), 30L * 24 * 3600);
  // Names, key identifier and signing key all come from the issuer, whose certificate is complete
  // because its constructor has finished.
  X509* up = issuer.impl_->cert.get();
  X509_set_issuer_name(impl_->cert.get(), X509_get_subject_name(up));
  // A path length of 0 lets this CA issue end certificates but no further CA, so a chain with
  // another FakeCa below it would not verify.
  add_ext(impl_->cert.get(), up, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_ext(impl_->cert.get(), up, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(impl_->cert.get(), up, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier, which both constructors add to their certificates.
  add_ext(impl_->cert.get(), up, NID_authority_key_identifier, "keyid:always");
  X509_sign(impl_->cert.get(), issuer.impl_->key.get(), EVP_sha256());
  cert_pem_ = cert_to_pem(impl_->cert.get());
  path_pem_ = cert_pem_ + issuer.path_pem_;
}

// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
FakeCa::~FakeCa() = default;

std::string FakeCa::fingerprint() const {
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, so it is released with
  // OPENSSL_free.
  int len = i2d_X509(impl_->cert.get(), &der);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(der, static_cast<size_t>(len), digest.data());
  OPENSSL_free(der);
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Moves 8 bits in and 6 bits out at a time. The 32 digest bytes are 256 bits: 42 full characters
  // use 252, and the last 4 are shifted left by 2 to make the 43rd. Older bits running off the top
  // of acc do no harm, as only the low `bits` bits are still needed.
  for (unsigned char b : digest) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      out.push_back(kUrl[(acc >> (bits - 6)) & 63]);
      bits -= 6;
    }
  }
  if (bits > 0) out.push_back(kUrl[(acc << (6 - bits)) & 63]);
  return out;
}

FakeCa::Issued FakeCa::issue_server(const std::vector<std::string>& names) const {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  CertPtr cert = new_cert(names.empty() ? "server" : names.front(), key.get(), 24L * 3600);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  std::string san;
  for (const auto& n : names) {
    in6_addr v6;
    in_addr v4;
    bool ip = inet_pton(AF_INET, n.c_str(), &v4) == 1 || inet_pton(AF_INET6, n.c_str(), &v6) == 1;
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) add_ext(cert.get(), impl_->cert.get(), NID_subject_alt_name, san);
  add_ext(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  X509_sign(cert.get(), impl_->key.get(), EVP_sha256());
  // The server's own certificate must come first, as server_ctx takes the first as the identity
  // and the rest as chain.
  return {cert_to_pem(cert.get()) + (intermediate_ ? cert_pem_ : ""), key_pem(key.get())};
}

// Takes nothing but the public key from the request: the subject is common_name, and extensions
// asked for are ignored. Returns the client certificate alone, without the CA's even when that is
// an intermediate.
std::expected<std::string, std::string> FakeCa::sign_csr(std::string_view csr_pem, const std::string& common_name) const {
  BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (req == nullptr) {
    // The onboarding thread calls this between TLS reads and writes, and an error left in its
    // OpenSSL queue could be taken for a failure of the next one.
    ERR_clear_error();
    return std::unexpected(std::string("the request does not parse"));
  }
  // The key fetched below is borrowed from the request, so the request must live until new_cert
  // has put the key into the certificate.
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> owner(req, X509_REQ_free);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  // The check shows that whoever made the request holds the private key that belongs to it.
  if (pub == nullptr || X509_REQ_verify(req, pub) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("the request's signature does not verify"));
  }
  CertPtr cert = new_cert(common_name, pub, 24L * 3600);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  add_ext(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), impl_->cert.get(), NID_ext_key_usage, "clientAuth");
  X509_sign(cert.get(), impl_->key.get(), EVP_sha256());
  return cert_to_pem(cert.get());
}

}  // namespace kovra::testing
