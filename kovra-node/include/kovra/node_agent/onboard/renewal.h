// Certificate renewal over the tunnel, in two NodeAgent calls: RenewCert makes a fresh
// key pair, keeps the key in memory as the pending renewal and answers a request for
// it; InstallCert takes the pending key, checks that the issued certificate is for that
// key and swaps key.pem and cert.pem together (see identity.h). The key never leaves
// the node and never outlives the process unless installed.
//
// Threading: the slot's lock is held only to replace, take or put back the key; a
// second lock serialises installs, so two InstallCert calls never swap files at once.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

namespace kovra::node_agent {

class RenewalSlot {
 public:
  // Replaces the pending key (an earlier one is discarded).
  void replace(std::string key_pem);
  // Takes the pending key, leaving none.
  std::optional<std::string> take();
  // Puts a taken key back unless a newer one is pending by now.
  void restore(std::string key_pem);

  std::mutex& install_lock() { return install_mu_; }

 private:
  std::mutex mu_;
  std::optional<std::string> key_pem_;
  std::mutex install_mu_;
};

// RenewCert: the request PEM in `csr_pem`, or INTERNAL "keypair: ..." / "csr: ...".
grpc::Status renew_cert(RenewalSlot& slot, std::string& csr_pem);

// InstallCert: FAILED_PRECONDITION without a state directory or a pending key;
// INVALID_ARGUMENT (the key stays pending) when `cert_pem` is not a certificate for the
// pending key; INTERNAL "write key: ..." / "write cert: ..." when the swap fails (the
// key is then consumed and the old pair stays in place).
grpc::Status install_cert(RenewalSlot& slot, const std::optional<std::filesystem::path>& state_dir,
                          const std::string& cert_pem);

}  // namespace kovra::node_agent
