// gRPC clients of the four local daemons (VM manager, storage agent, storage node,
// network daemon), each on its own lazily connected channel: building them never
// touches the network, and a daemon that is down only shows up as a failing call.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>

#include "kovra/daemon_protos/net_service.h"
#include "kovra/node_agent/endpoint.h"
#include "kovra/node.pb.h"
#include "kovra/daemon_protos/storage_services.h"
#include "kovra/vmm.grpc.pb.h"

namespace kovra::node_agent {

// A lazily connected channel of its own (no subchannel sharing with other channels)
// with the library's default settings and no TLS.
std::shared_ptr<grpc::Channel> lazy_channel(const std::string& target);

struct Daemons {
  // Builds the five clients in the order vmm, pods, storage, stor_node, net, the
  // storage node's on the storage agent URL until `set_stor_node`. Performs no I/O;
  // fails only on a malformed URL.
  static std::expected<Daemons, std::string> connect(std::string_view vmm_url, std::string_view storage_url,
                                                     std::string_view net_url);

  // Re-points the storage node client at `url`; a malformed URL leaves it as it was.
  std::expected<void, std::string> set_stor_node(std::string_view url);

  // Clients are cheap handles; copies share the channel. The storage and network
  // clients decode every answer strictly.
  std::shared_ptr<kovra::VmService::Stub> vmm;
  std::shared_ptr<kovra::PodService::Stub> pods;
  kovra::storage::StorAgentServiceClient storage;
  kovra::storage::StorNodeServiceClient stor_node;
  kovra::net::NetServiceClient net;
  // The storage node's data address as the last successful probe reported it.
  std::optional<std::string> stor_data_addr;
  // The target the storage node client talks to (for diagnostics and tests).
  std::string stor_node_target;

 private:
  Daemons(std::shared_ptr<grpc::Channel> vmm_channel, std::shared_ptr<grpc::Channel> pods_channel,
          std::shared_ptr<grpc::Channel> storage_channel, std::shared_ptr<grpc::Channel> stor_node_channel,
          std::shared_ptr<grpc::Channel> net_channel);
};

// Asks the storage node's Info once: its answer becomes the node's storage facet and
// its data address is recorded in `daemons`. None when the storage node cannot be
// reached (the earlier data address is kept).
std::optional<kovra::node::StorageFacet> probe_storage_facet(Daemons& daemons);

}  // namespace kovra::node_agent
