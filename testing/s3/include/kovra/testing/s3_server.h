// An S3-compatible server on loopback for tests that checks every request's AWS
// Signature Version 4 signature: moto_server when it is on PATH, otherwise the
// project's own S3Double (s3_double.h). KOVRA_S3_SERVER=moto_server or
// KOVRA_S3_SERVER=own chooses one; `implementation()` says which runs.
//
// `S3TestServer::start` gives the server an access key and its secret (moto_server:
// it starts with its first three requests unauthenticated and spends them on an
// IAM user, its access key and a policy allowing s3:*), then creates the bucket
// "kovra-test" with a signed request. From then on a wrong secret is refused with
// 403 SignatureDoesNotMatch. moto_server runs in a process group of its own (the
// terminal's Ctrl-C is not its) and dies with the process that started it; the
// destructor stops it (its process group).
//
// `S3ServerTest` shares one server among the tests of a suite, prints which
// server it uses, and fails every test loudly when the server does not come up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kovra/repo/s3.h"
#include "kovra/testing/s3_double.h"

namespace kovra::testing {

class S3TestServer {
 public:
  static constexpr std::string_view kRegion = "us-east-1";
  static constexpr std::string_view kBucket = "kovra-test";

  // Starts the server; the error says what failed, with the server's log.
  static std::expected<std::unique_ptr<S3TestServer>, std::string> start();

  // "moto_server" or "the project's own S3 server (testing/s3)".
  std::string_view implementation() const;

  S3TestServer(const S3TestServer&) = delete;
  S3TestServer& operator=(const S3TestServer&) = delete;
  ~S3TestServer();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string endpoint() const;
  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }

  // A target with the server's endpoint, region and credentials, bucket "kovra-test".
  kovra::repo::RepoTarget target(std::string scope = "") const;

  // Creates another bucket with a signed request.
  std::expected<void, std::string> create_bucket(std::string_view name) const;

  // What the server wrote to its standard output and error so far.
  std::string log() const;

 private:
  S3TestServer() = default;
  std::expected<void, std::string> launch();
  std::expected<void, std::string> provision();
  std::expected<void, std::string> start_own();
  std::expected<void, std::string> make_dir();
  std::filesystem::path log_path() const;
  void stop();

  std::unique_ptr<S3Double> own_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::string access_key_;
  std::string secret_key_;
};

// GoogleTest fixture: one server per test suite.
class S3ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static S3TestServer& server() { return *server_; }

 private:
  static inline std::unique_ptr<S3TestServer> server_;
  static inline std::string start_error_;
};

}  // namespace kovra::testing
