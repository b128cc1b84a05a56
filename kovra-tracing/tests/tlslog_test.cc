/*
 * Checks the name functions on constants, then params and log_handshake on a real connection. The
 * LiveHandshake fixture completes a handshake between two endpoints in this process before each of
 * its tests, which then inspect the client side. The logging test runs in a forked child, so the
 * subscriber is installed there and its output can be read back as JSON.
 */
#include "kovra/tracing/tlslog.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "child.h"
#include "kovra/tracing/tracing.h"

namespace kovra::tracing::tlslog {
namespace {

TEST(TlsLog, NameMapping) {
  EXPECT_EQ(version_name(TLS1_3_VERSION), "TLSv1_3");
  EXPECT_EQ(version_name(TLS1_2_VERSION), "TLSv1_2");
  EXPECT_EQ(version_name(0), std::nullopt);
  EXPECT_EQ(suite_name("TLS_AES_256_GCM_SHA384", TLS1_3_VERSION), "TLS13_AES_256_GCM_SHA384");
  // Only TLS 1.3 names get the new prefix; a TLS 1.2 suite passes through unchanged.
  EXPECT_EQ(suite_name("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", TLS1_2_VERSION),
            "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(group_name(NID_X25519), "X25519");
  EXPECT_EQ(group_name(NID_X9_62_prime256v1), "secp256r1");
  EXPECT_EQ(group_name(NID_undef), std::nullopt);
  EXPECT_TRUE(is_pq_hybrid("X25519MLKEM768"));
  EXPECT_FALSE(is_pq_hybrid("X25519"));
  EXPECT_FALSE(is_pq_hybrid("x25519mlkem768"));
}

// A TLS 1.3 handshake over a socket pair with a throwaway self-signed certificate.
class LiveHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kovra-test"), -1, -1, 0);
    // Using the subject as issuer makes the certificate self-signed. It has to be set before
    // signing, as the signature covers it.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    // X509_sign returns the signature's length, hence the test for more than 0 rather than for 1.
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);

    server_ctx_ = SSL_CTX_new(TLS_server_method());
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_use_certificate(server_ctx_, cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx_, key), 1);
    // Offering a single group fixes the outcome, so the tests can expect exactly "X25519" whatever
    // the library's defaults.
    SSL_CTX_set1_groups_list(client_ctx_, "X25519");
    // The server context holds its own references to both, so the local ones can be released.
    X509_free(cert);
    EVP_PKEY_free(key);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_ = SSL_new(server_ctx_);
    client_ = SSL_new(client_ctx_);
    SSL_set_fd(server_, fds[0]);
    SSL_set_fd(client_, fds[1]);
    // Each side blocks waiting for the other's messages, so the server needs its own thread while
    // the client connects on this one.
    std::thread accept([&] { SSL_accept(server_); });
    ASSERT_EQ(SSL_connect(client_), 1);
    accept.join();
  }
  // SSL_set_fd leaves closing the sockets to the caller, and the descriptors are read back from
  // the SSL objects, so this must come before those are freed.
  void TearDown() override {
    ::close(SSL_get_fd(server_));
    ::close(SSL_get_fd(client_));
    SSL_free(server_);
    SSL_free(client_);
    SSL_CTX_free(server_ctx_);
    SSL_CTX_free(client_ctx_);
  }
  SSL_CTX* server_ctx_ = nullptr;
  SSL_CTX* client_ctx_ = nullptr;
  SSL* server_ = nullptr;
  SSL* client_ = nullptr;
};

TEST_F(LiveHandshake, ParamsReportTheNegotiatedConnection) {
  auto p = params(client_);
  EXPECT_EQ(p.version, "TLSv1_3");
  ASSERT_TRUE(p.suite.has_value());
  // Only the prefix is checked, because the choice of cipher is left to the library.
  EXPECT_TRUE(p.suite->starts_with("TLS13_")) << *p.suite;
  EXPECT_EQ(p.kx_group, "X25519");
  EXPECT_EQ(p.pq_hybrid, false);
}

TEST_F(LiveHandshake, LogsOneEventWithTheNegotiatedFields) {
  // The fork copies the finished connection into the child, where logging only reads its state and
  // sends nothing to the peer.
  auto r = kovra::tracing::testing::run_child([&] {
    ::unsetenv("SPDLOG_LEVEL");
    init("info");
    log_handshake("reverse-tunnel", "client", client_);
    // Built by hand because the fixture negotiates plain X25519. Version and suite stay unset to
    // exercise the "-" placeholders.
    log_handshake("reverse-tunnel", "client", HandshakeParams{.kx_group = "X25519MLKEM768", .pq_hybrid = true});
  });
  // One line for each call: with SPDLOG_LEVEL unset, init has no unknown directive to warn about.
  ASSERT_EQ(r.lines.size(), 2u);
  auto e = nlohmann::json::parse(r.lines[0]);
  EXPECT_EQ(e["target"], "kovra_tls");
  EXPECT_EQ(e["fields"]["message"], "TLS handshake negotiated");
  EXPECT_EQ(e["fields"]["purpose"], "reverse-tunnel");
  EXPECT_EQ(e["fields"]["role"], "client");
  EXPECT_EQ(e["fields"]["version"], "TLSv1_3");
  EXPECT_EQ(e["fields"]["kx_group"], "X25519");
  EXPECT_EQ(e["fields"]["pq_hybrid"], false);
  auto hybrid = nlohmann::json::parse(r.lines[1]);
  EXPECT_EQ(hybrid["fields"]["version"], "-");
  EXPECT_EQ(hybrid["fields"]["suite"], "-");
  EXPECT_EQ(hybrid["fields"]["pq_hybrid"], true);
}

}  // namespace
}  // namespace kovra::tracing::tlslog
