// Networks and vNICs on the network daemon.
//
// `ensure_network` makes the daemon hold one desired network: created when missing, its
// DNS servers corrected when they differ (order counts); nothing else is compared, and a
// network is never deleted or listed. `ensure_nic` makes the daemon hold one desired vNIC,
// updated when it exists, created when it does not, and attached: it clears an address
// conflict left by a retired vNIC (AlreadyExists), re-creates after Internal on create,
// and re-creates once after Internal on attach (a busy resource). `gc_nics` deletes every
// vNIC the slice no longer wants.
//
// vNIC ids may carry a prefix up to their first "-": two ids with the same suffix name the
// same vNIC, both when stale vNICs are evicted and when unwanted ones are collected.
//
// Every call is made on the calling thread, one at a time, with the pass's deadline and
// cancellation; every failure carries the status of the call that ended it.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/daemon_protos/net_service.h"
#include "kovra/node.pb.h"
#include "kovra/node_agent/error.h"
#include "kovra/node_agent/reconcile/pass.h"

namespace kovra::node_agent {

// One call of the network daemon under the pass's deadline and cancellation.
template <typename Req, typename Resp>
std::expected<Resp, grpc::Status> net_call(const Pass& pass, const kovra::rpc::UnaryMethod<Req, Resp>& method,
                                           const Req& req) {
  auto call = pass.call();
  return pass.in.daemons.net.call(method, req, call.get());
}

// The part of a vNIC id after its first "-", or the whole id when it has none.
std::string_view strip_prefix(std::string_view id);

// The listed ids, in listed order, whose suffix is no desired vNIC's suffix (every listed
// id when nothing is desired).
std::vector<std::string> nics_to_reap(const google::protobuf::RepeatedPtrField<kovra::node::VnicSpec>& desired,
                                      const std::vector<std::string>& listed);

// The IPv4 address a vNIC is created with: the first of its metadata's IPv4 addresses with
// every trailing "/32" removed (other prefix lengths stay); empty without metadata or
// without an IPv4 address.
std::string creation_ipv4(const kovra::node::DhcpRaMeta* dhcp);

// The network daemon's network for `spec`, after creating or correcting it.
std::expected<kovra::net::Network, NodeError> ensure_network(const Pass& pass, const kovra::node::NetworkSpec& spec);

// The vNIC that now stands for `spec`, attached. `desired_suffixes` holds the suffix of
// every desired vNIC id; `dhcp` is the vNIC's metadata, if the slice has one.
std::expected<kovra::net::Nic, NodeError> ensure_nic(const Pass& pass, const kovra::node::VnicSpec& spec,
                                                     const std::set<std::string, std::less<>>& desired_suffixes,
                                                     const kovra::node::DhcpRaMeta* dhcp);

// Deletes every listed vNIC that holds `ipv4` (when not empty) or `mac` (when not empty,
// compared without regard to ASCII case) and whose suffix is neither `own_suffix` nor a
// desired one. The first failing call ends it.
std::expected<void, NodeError> evict_stale_nic(const Pass& pass, const std::string& ipv4, const std::string& mac,
                                               std::string_view own_suffix,
                                               const std::set<std::string, std::less<>>& desired_suffixes);

// Lists the daemon's vNICs and deletes those `nics_to_reap` picks, in listed order. The
// first failing call ends it.
std::expected<void, NodeError> gc_nics(const Pass& pass);

}  // namespace kovra::node_agent
