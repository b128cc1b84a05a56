// Networks and vNICs on the network daemon: ensure_network, ensure_nic with its recovery
// paths, the eviction of stale vNICs and their garbage collection.
#include "kovra/node_agent/reconcile/nics.h"

#include <algorithm>

#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

namespace ns = kovra::net::net_service;
constexpr std::string_view kTarget = "kovra_node::reconcile";

// Folds only A to Z, independent of the locale, so "AA:0B" equals "aa:0b". The size check comes
// first because the three-iterator std::equal would otherwise read past the end of a shorter `b`.
bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

template <typename T>
std::expected<T, NodeError> or_rpc_error(std::expected<T, grpc::Status> r) {
  if (!r) return std::unexpected(NodeError::rpc(r.error()));
  return std::move(*r);
}

// A DeleteNic whose outcome does not matter (before a re-create).
void delete_quietly(const Pass& pass, const std::string& id) {
  kovra::net::DeleteNicRequest req;
  req.set_id(id);
  (void)net_call(pass, ns::delete_nic, req);
}

// Returns the vNIC it was given, not the daemon's answer, so socket path and VNI are those of the
// earlier get or create. The raw gRPC status is kept because ensure_nic decides by its code
// whether to re-create.
std::expected<kovra::net::Nic, grpc::Status> attach(const Pass& pass, const kovra::net::Nic& nic) {
  kovra::net::AttachNicRequest req;
  req.set_id(nic.id());
  auto attached = net_call(pass, ns::attach_nic, req);
  if (!attached) return std::unexpected(attached.error());
  return nic;
}

}  // namespace

// Cuts at the first dash only: "nic-a-b" gives "a-b", and an id without a dash is returned whole.
// The result is a view into `id` and must not outlive it.
std::string_view strip_prefix(std::string_view id) {
  auto dash = id.find('-');
  return dash == std::string_view::npos ? id : id.substr(dash + 1);
}

// Ids are compared by suffix, so a listed vNIC is kept when a desired one differs from it only in
// the prefix. The full listed ids are returned, in their listed order, ready for deletion. An
// empty desired list selects everything listed.
std::vector<std::string> nics_to_reap(const google::protobuf::RepeatedPtrField<kovra::node::VnicSpec>& desired,
                                      const std::vector<std::string>& listed) {
  std::set<std::string_view> wanted;
  for (const auto& v : desired) wanted.insert(strip_prefix(v.id()));
  std::vector<std::string> out;
  for (const auto& id : listed) {
    if (!wanted.contains(strip_prefix(id))) out.push_back(id);
  }
  return out;
}

std::string creation_ipv4(const kovra::node::DhcpRaMeta* dhcp) {
  if (dhcp == nullptr || dhcp->ipv4_addresses().empty()) return {};
  std::string_view address = dhcp->ipv4_addresses(0);
  while (address.ends_with("/32")) address.remove_suffix(3);
  return std::string(address);
}

std::expected<kovra::net::Network, NodeError> ensure_network(const Pass& pass, const kovra::node::NetworkSpec& spec) {
  kovra::net::GetNetworkRequest get;
  get.set_id(spec.id());
  auto found = net_call(pass, ns::get_network, get);
  if (found) {
    const auto& have = found->dns_servers();
    // Only the DNS list decides whether an existing network is updated, and its order counts: the
    // same servers in another order lead to an update. The four-iterator form also treats lists of
    // different length as unequal.
    if (std::equal(have.begin(), have.end(), spec.dns_servers().begin(), spec.dns_servers().end())) {
      return std::move(*found);
    }
    // The NTP servers just read are sent back along with the new DNS list, so the request carries
    // the daemon's present list instead of an empty one.
    kovra::net::UpdateNetworkRequest update;
    update.set_id(spec.id());
    *update.mutable_dns_servers() = spec.dns_servers();
    *update.mutable_ntp_servers() = found->ntp_servers();
    return or_rpc_error(net_call(pass, ns::update_network, update));
  }
  // Only NOT_FOUND shows that the network is absent. After any other error it may well exist, so
  // creating it would be wrong and the error is returned.
  if (found.error().error_code() != grpc::StatusCode::NOT_FOUND) return std::unexpected(NodeError::rpc(found.error()));
  kovra::net::CreateNetworkRequest create;
  create.set_name(spec.name());
  create.set_ipv4_enabled(spec.ipv4_enabled());
  create.set_ipv4_subnet(spec.ipv4_subnet());
  create.set_ipv6_enabled(spec.ipv6_enabled());
  create.set_ipv6_prefix(spec.ipv6_prefix());
  *create.mutable_dns_servers() = spec.dns_servers();
  create.set_is_public(false);
  create.set_id(spec.id());
  return or_rpc_error(net_call(pass, ns::create_network, create));
}

// Frees an address or MAC for a vNIC about to be created, by deleting holders whose suffix no
// desired vNIC has. The full list is read from the daemon, so vNICs the slice does not know are
// found as well.
std::expected<void, NodeError> evict_stale_nic(const Pass& pass, const std::string& ipv4, const std::string& mac,
                                               std::string_view own_suffix,
                                               const std::set<std::string, std::less<>>& desired_suffixes) {
  auto listed = net_call(pass, ns::list_nics, kovra::net::ListNicsRequest());
  if (!listed) return std::unexpected(NodeError::rpc(listed.error()));
  for (const auto& nic : listed->nics()) {
    // An empty address or MAC must not match: otherwise a vNIC without an address would claim
    // every other vNIC without one.
    const bool holds = (!ipv4.empty() && ipv4 == nic.ipv4_address()) ||
                       (!mac.empty() && ascii_iequal(mac, nic.mac_address()));
    if (!holds) continue;
    std::string_view suffix = strip_prefix(nic.id());
    // A holder that is itself desired, or is this vNIC under another prefix, is left alone. The
    // caller's second create then reports the conflict if it still stands.
    if (suffix == own_suffix || desired_suffixes.contains(suffix)) continue;
    kovra::tracing::warn(kTarget, "evicting a stale vNIC holding a desired IP/MAC (retired id, not in slice)",
                         {{"nic", nic.id()}, {"ipv4", nic.ipv4_address()}, {"mac", nic.mac_address()}});
    kovra::net::DeleteNicRequest del;
    del.set_id(nic.id());
    if (auto deleted = net_call(pass, ns::delete_nic, del); !deleted) {
      // The first failed delete ends the eviction, and ensure_nic returns that error without
      // trying the create again.
      return std::unexpected(NodeError::rpc(deleted.error()));
    }
  }
  return {};
}

// Gets the vNIC or creates it, then attaches it. Each recovery is tried once and not in a loop:
// one more create after a conflict or an internal error, and one re-create after a busy attach. A
// daemon that keeps failing therefore costs a bounded number of calls, and the next pass starts
// over.
std::expected<kovra::net::Nic, NodeError> ensure_nic(const Pass& pass, const kovra::node::VnicSpec& spec,
                                                     const std::set<std::string, std::less<>>& desired_suffixes,
                                                     const kovra::node::DhcpRaMeta* dhcp) {
  const std::string ipv4 = creation_ipv4(dhcp);
  const std::string hostname = dhcp != nullptr ? dhcp->hostname() : std::string();
  // The first create and all retries share this lambda, so they send the same request under the
  // same id.
  auto create = [&] {
    kovra::net::CreateNicRequest req;
    req.set_network_id(spec.network_id());
    req.set_name(spec.name());
    req.set_mac_address(spec.mac_address());
    req.set_ipv4_address(ipv4);
    *req.mutable_routed_ipv4_prefixes() = spec.routed_ipv4_prefixes();
    *req.mutable_routed_ipv6_prefixes() = spec.routed_ipv6_prefixes();
    req.set_id(spec.id());
    req.set_hostname(hostname);
    return net_call(pass, ns::create_nic, req);
  };

  kovra::net::Nic kept;
  kovra::net::GetNicRequest get;
  get.set_id(spec.id());
  if (auto found = net_call(pass, ns::get_nic, get)) {
    // The reuse path: the update's outcome does not decide anything.
    kovra::net::UpdateNicRequest update;
    update.set_id(spec.id());
    *update.mutable_routed_ipv4_prefixes() = spec.routed_ipv4_prefixes();
    *update.mutable_routed_ipv6_prefixes() = spec.routed_ipv6_prefixes();
    update.set_hostname(hostname);
    (void)net_call(pass, ns::update_nic, update);
    // This is the vNIC as read before the update, so the values returned to the caller are the
    // ones from the get.
    kept = std::move(*found);
  } else if (found.error().error_code() != grpc::StatusCode::NOT_FOUND) {
    return std::unexpected(NodeError::rpc(found.error()));
  } else {
    auto created = create();
    if (!created) {
      switch (created.error().error_code()) {
        // The conflict may come from a vNIC with another id that holds the address or MAC, so
        // stale holders are evicted before the second try.
        case grpc::StatusCode::ALREADY_EXISTS:
          if (auto evicted = evict_stale_nic(pass, ipv4, spec.mac_address(), strip_prefix(spec.id()), desired_suffixes);
              !evicted) {
            return std::unexpected(evicted.error());
          }
          created = create();
          break;
        case grpc::StatusCode::INTERNAL:
          // Whatever the failed create may have left under this id is deleted first, so that the
          // second create does not collide with it.
          delete_quietly(pass, spec.id());
          created = create();
          break;
        default:
          break;
      }
      // Reached both by errors that get no retry and by a retry that failed; the error reported is
      // that of the latest create.
      if (!created) return std::unexpected(NodeError::rpc(created.error()));
    }
    kept = std::move(*created);
  }

  auto attached = attach(pass, kept);
  if (attached) return std::move(*attached);
  // Only INTERNAL is taken as a busy resource. Other codes are returned without deleting the vNIC.
  if (attached.error().error_code() != grpc::StatusCode::INTERNAL) return std::unexpected(NodeError::rpc(attached.error()));
  // A busy resource: re-create once and attach the new vNIC.
  kovra::tracing::warn(kTarget, "attach hit a busy resource on the reuse path; recreating the vNIC", {{"nic_id", spec.id()}});
  delete_quietly(pass, spec.id());
  auto recreated = create();
  if (!recreated) return std::unexpected(NodeError::rpc(recreated.error()));
  // The re-created vNIC is returned, not the kept one, because the kept one's socket path belonged
  // to the vNIC just deleted.
  return or_rpc_error(attach(pass, *recreated));
}

// Deletes every listed vNIC that no desired one matches by suffix. The first failure ends the
// collection; deletions already made stand, and a later run lists afresh and goes on with the
// rest.
std::expected<void, NodeError> gc_nics(const Pass& pass) {
  auto listed = net_call(pass, ns::list_nics, kovra::net::ListNicsRequest());
  if (!listed) return std::unexpected(NodeError::rpc(listed.error()));
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(listed->nics_size()));
  for (const auto& nic : listed->nics()) ids.push_back(nic.id());
  for (const auto& id : nics_to_reap(pass.in.slice.vnics(), ids)) {
    kovra::net::DeleteNicRequest req;
    req.set_id(id);
    if (auto deleted = net_call(pass, ns::delete_nic, req); !deleted) return std::unexpected(NodeError::rpc(deleted.error()));
  }
  return {};
}

}  // namespace kovra::node_agent
