/*
 * Opens the gRPC channels to the daemons and wraps them in the clients the agent calls.
 * Daemons::connect turns three URLs into targets, builds five channels from them and hands these
 * to the constructor. set_stor_node can later point the stor-node client elsewhere, and
 * probe_storage_facet queries whichever client is then in place and stores the data address it
 * learns in the same Daemons object.
 */
#include "kovra/node_agent/daemons/daemons.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "kovra/node_agent/error.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {

// Creating a channel does not dial; the connection starts with the first use. The local subchannel
// pool keeps channels to the same target from sharing one connection, as gRPC's global pool would
// let them.
std::shared_ptr<grpc::Channel> lazy_channel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

std::expected<Daemons, std::string> Daemons::connect(std::string_view vmm_url, std::string_view storage_url,
                                                      std::string_view net_url) {
  // All three URLs are parsed before the first channel is created, so a bad one returns its error
  // with nothing built.
  auto vmm = grpc_target(vmm_url);
  if (!vmm) return std::unexpected(vmm.error());
  auto storage = grpc_target(storage_url);
  if (!storage) return std::unexpected(storage.error());
  auto net = grpc_target(net_url);
  if (!net) return std::unexpected(net.error());

  // Built in the order vmm, pods, storage, stor_node, net.
  auto vmm_channel = lazy_channel(*vmm);
  auto pods_channel = lazy_channel(*vmm);
  auto storage_channel = lazy_channel(*storage);
  auto stor_node_channel = lazy_channel(*storage);
  auto net_channel = lazy_channel(*net);
  Daemons d(std::move(vmm_channel), std::move(pods_channel), std::move(storage_channel), std::move(stor_node_channel),
            std::move(net_channel));
  // The stor-node client starts on the storage target; this field must follow it, as set_stor_node
  // does.
  d.stor_node_target = *storage;
  return d;
}

Daemons::Daemons(std::shared_ptr<grpc::Channel> vmm_channel, std::shared_ptr<grpc::Channel> pods_channel,
                 std::shared_ptr<grpc::Channel> storage_channel, std::shared_ptr<grpc::Channel> stor_node_channel,
                 std::shared_ptr<grpc::Channel> net_channel)
    : vmm(kovra::VmService::NewStub(std::move(vmm_channel))),
      pods(kovra::PodService::NewStub(std::move(pods_channel))),
      storage(std::move(storage_channel)),
      stor_node(std::move(stor_node_channel)),
      net(std::move(net_channel)) {}

std::expected<void, std::string> Daemons::set_stor_node(std::string_view url) {
  auto target = grpc_target(url);
  // Leaving here keeps the former client and target untouched.
  if (!target) return std::unexpected(target.error());
  stor_node = kovra::storage::StorNodeServiceClient(lazy_channel(*target));
  stor_node_target = *target;
  return {};
}

// A failed call is logged and gives nullopt, and stor_data_addr then keeps its earlier value.
std::optional<kovra::node::StorageFacet> probe_storage_facet(Daemons& daemons) {
  auto answer = daemons.stor_node.info(kovra::storage::InfoRequest());
  if (!answer) {
    kovra::tracing::info("kovra_node", "no reachable stor-node; reporting no storage facet",
                        {{"error", status_text(answer.error())}});
    return std::nullopt;
  }
  const kovra::storage::StorNodeInfo& info = *answer;
  kovra::tracing::info("kovra_node", "stor-node storage facet",
                      {{"data_addr", info.data_addr()}, {"capacity_mib", info.capacity_mib()}});
  daemons.stor_data_addr = info.data_addr();
  kovra::node::StorageFacet facet;
  facet.set_data_addr(info.data_addr());
  facet.set_repair_addr(info.repair_addr());
  facet.set_capacity_mib(info.capacity_mib());
  facet.set_free_mib(info.free_mib());
  return facet;
}

}  // namespace kovra::node_agent
