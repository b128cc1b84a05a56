/*
 * Renews the node certificate in two calls that share a RenewalSlot. renew_cert generates a key
 * pair, parks the private key in the slot and hands out the CSR; install_cert takes that key,
 * checks the certificate against it and swaps both into the state directory. The slot holds at
 * most one pending key, so a newer renew_cert makes certificates for earlier requests fail the
 * check.
 */
#include "kovra/node_agent/onboard/renewal.h"

#include <utility>

#include "kovra/node_agent/onboard/identity.h"
#include "kovra/node_agent/onboard/keys.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

// The handlers are the agent's.
constexpr std::string_view kTarget = "kovra_node::agent";

}  // namespace

void RenewalSlot::replace(std::string key_pem) {
  std::lock_guard lock(mu_);
  key_pem_ = std::move(key_pem);
}

std::optional<std::string> RenewalSlot::take() {
  std::lock_guard lock(mu_);
  // The exchange is what empties the slot; moving out of the optional alone would leave it
  // engaged.
  return std::exchange(key_pem_, std::nullopt);
}

void RenewalSlot::restore(std::string key_pem) {
  std::lock_guard lock(mu_);
  // renew_cert does not take the install lock, so it may have stored a newer key since take. That
  // one wins and the old key is dropped.
  if (!key_pem_) key_pem_ = std::move(key_pem);
}

grpc::Status renew_cert(RenewalSlot& slot, std::string& csr_pem) {
  auto keys = generate_key_and_csr();
  if (!keys) {
    const char* prefix = keys.error().stage == KeyError::Stage::Keypair ? "keypair: " : "csr: ";
    return grpc::Status(grpc::StatusCode::INTERNAL, prefix + keys.error().message);
  }
  // Stored before the CSR leaves this function, so the key is already pending when a certificate
  // for it arrives.
  slot.replace(std::move(keys->key_pem));
  kovra::tracing::info(kTarget, "cert renewal: generated a fresh keypair + CSR");
  csr_pem = std::move(keys->csr_pem);
  return grpc::Status::OK;
}

grpc::Status install_cert(RenewalSlot& slot, const std::optional<std::filesystem::path>& state_dir,
                          const std::string& cert_pem) {
  if (!state_dir) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "node has no identity dir; renewal unsupported");
  }
  // Held across the check and the swap, so two installs cannot mix their key and certificate
  // writes, or find the slot empty while another still has the key out.
  std::lock_guard install(slot.install_lock());
  auto key = slot.take();
  if (!key) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no pending renewal — call RenewCert first");
  auto matches = certificate_matches_key(cert_pem, *key);
  if (!matches || !*matches) {
    std::string why = matches ? "the certificate is not for the pending renewal key (issued for an older request?)"
                              : matches.error();
    // A wrong or unreadable certificate does not use up the renewal: the key goes back and the
    // right certificate can still be installed.
    slot.restore(std::move(*key));
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, why);
  }
  if (auto swapped = swap_identity(*state_dir, *key, cert_pem); !swapped) {
    const char* prefix = swapped.error().file == SwapError::File::Key ? "write key: " : "write cert: ";
    return grpc::Status(grpc::StatusCode::INTERNAL, prefix + swapped.error().cause);
  }
  kovra::tracing::info(kTarget,
                      "cert renewal: installed renewed cert — effective on the next tunnel reconnect");
  return grpc::Status::OK;
}

}  // namespace kovra::node_agent
