// kovra.net.NetService as the node agent calls it: the method table (19 unary methods) and
// `NetServiceClient`. Replies are decoded strictly: one that does not decode fails the call with
// status 13 "failed to decode Protobuf message: " and the path of the failing field (for a bad
// `id` of a listed vNIC: "Nic.id: ListNicsResponse.nics: "), then the reason. A test double of the
// network daemon serves the same table with kovra::rpc::Router.
#pragma once

#include "kovra/net.pb.h"
#include "kovra/rpc/client.h"
#include "kovra/rpc/method.h"

namespace kovra::net {

namespace net_service {
using kovra::rpc::UnaryMethod;
// An entry ties a request type and a reply type to the full path sent on the wire, with the bare
// method name beside it. The path is matched by exact spelling and case, so a typo here still
// compiles and only shows at run time as UNIMPLEMENTED. The lookup, create and update entries for
// vNICs reply with the Nic itself, not with a wrapper message.
inline constexpr UnaryMethod<GetNicRequest, Nic> get_nic{"/kovra.net.NetService/GetNic", "GetNic"};
inline constexpr UnaryMethod<CreateNicRequest, Nic> create_nic{"/kovra.net.NetService/CreateNic", "CreateNic"};
inline constexpr UnaryMethod<UpdateNicRequest, Nic> update_nic{"/kovra.net.NetService/UpdateNic", "UpdateNic"};
inline constexpr UnaryMethod<AttachNicRequest, AttachNicResponse> attach_nic{"/kovra.net.NetService/AttachNic", "AttachNic"};
inline constexpr UnaryMethod<DeleteNicRequest, DeleteNicResponse> delete_nic{"/kovra.net.NetService/DeleteNic", "DeleteNic"};
inline constexpr UnaryMethod<ListNicsRequest, ListNicsResponse> list_nics{"/kovra.net.NetService/ListNics", "ListNics"};
// As with vNICs, the three network entries share Network as their reply type, so a change to that
// message touches the decoding of all three.
inline constexpr UnaryMethod<GetNetworkRequest, Network> get_network{"/kovra.net.NetService/GetNetwork", "GetNetwork"};
inline constexpr UnaryMethod<CreateNetworkRequest, Network> create_network{"/kovra.net.NetService/CreateNetwork", "CreateNetwork"};
inline constexpr UnaryMethod<UpdateNetworkRequest, Network> update_network{"/kovra.net.NetService/UpdateNetwork", "UpdateNetwork"};
inline constexpr UnaryMethod<SetNicSecurityGroupsRequest, SetNicSecurityGroupsResponse> set_nic_security_groups{"/kovra.net.NetService/SetNicSecurityGroups", "SetNicSecurityGroups"};
inline constexpr UnaryMethod<SetupBorderGatewayRequest, SetupBorderGatewayResponse> setup_border_gateway{"/kovra.net.NetService/SetupBorderGateway", "SetupBorderGateway"};
inline constexpr UnaryMethod<SetExternalRoutesRequest, SetExternalRoutesResponse> set_external_routes{"/kovra.net.NetService/SetExternalRoutes", "SetExternalRoutes"};
inline constexpr UnaryMethod<SetFloatingIpsRequest, SetFloatingIpsResponse> set_floating_ips{"/kovra.net.NetService/SetFloatingIps", "SetFloatingIps"};
inline constexpr UnaryMethod<SetLbBackendMembersRequest, SetLbBackendMembersResponse> set_lb_backend_members{"/kovra.net.NetService/SetLbBackendMembers", "SetLbBackendMembers"};
inline constexpr UnaryMethod<GetLbBackendHealthRequest, GetLbBackendHealthResponse> get_lb_backend_health{"/kovra.net.NetService/GetLbBackendHealth", "GetLbBackendHealth"};
inline constexpr UnaryMethod<SetLbFrontendsRequest, SetLbFrontendsResponse> set_lb_frontends{"/kovra.net.NetService/SetLbFrontends", "SetLbFrontends"};
inline constexpr UnaryMethod<SetEndpointBackendsRequest, SetEndpointBackendsResponse> set_endpoint_backends{"/kovra.net.NetService/SetEndpointBackends", "SetEndpointBackends"};
inline constexpr UnaryMethod<GetLbDatapathStatusRequest, GetLbDatapathStatusResponse> get_lb_datapath_status{"/kovra.net.NetService/GetLbDatapathStatus", "GetLbDatapathStatus"};
inline constexpr UnaryMethod<SetNatGatewaysRequest, SetNatGatewaysResponse> set_nat_gateways{"/kovra.net.NetService/SetNatGateways", "SetNatGateways"};
}  // namespace net_service

// A method here only picks its table entry; Client::call takes the message types from that entry,
// sends the request and decodes the reply. The result holds either the decoded reply or a
// grpc::Status, so callers must test has_value() before reading the reply. To add a method, add
// the table entry first and then a wrapper that names it.
class NetServiceClient : public kovra::rpc::Client {
 public:
  using Client::Client;
  // The return type is deduced from call(), so the body has to stay in the header. The context may
  // be left out; one that is passed in serves a single call, because gRPC does not allow a
  // ClientContext to be reused. The request's id is a oneof member, so setting it to an empty
  // string still sends the field, unlike leaving it unset.
  auto get_nic(const GetNicRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::get_nic, req, ctx);
  }
  auto create_nic(const CreateNicRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::create_nic, req, ctx);
  }
  auto update_nic(const UpdateNicRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::update_nic, req, ctx);
  }
  auto attach_nic(const AttachNicRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::attach_nic, req, ctx);
  }
  auto delete_nic(const DeleteNicRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::delete_nic, req, ctx);
  }
  // The list is decoded as one message, so a single vNIC with a bad id costs the caller the whole
  // list; no partial result comes back.
  auto list_nics(const ListNicsRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::list_nics, req, ctx);
  }
  auto get_network(const GetNetworkRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::get_network, req, ctx);
  }
  auto create_network(const CreateNetworkRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::create_network, req, ctx);
  }
  auto update_network(const UpdateNetworkRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::update_network, req, ctx);
  }
  // A request with nothing set encodes to zero bytes, so the daemon cannot tell a forgotten field
  // from one left at its default on purpose.
  auto set_nic_security_groups(const SetNicSecurityGroupsRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::set_nic_security_groups, req, ctx);
  }
  // The reply's gateway_vni is a 32-bit field: a wider varint from the daemon is cut to its low 32
  // bits and does not fail the call.
  auto setup_border_gateway(const SetupBorderGatewayRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::setup_border_gateway, req, ctx);
  }
  auto set_external_routes(const SetExternalRoutesRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::set_external_routes, req, ctx);
  }
  // An empty rule list leaves no trace on the wire. The reply carries a count of applied rules as
  // well as a list of them.
  auto set_floating_ips(const SetFloatingIpsRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::set_floating_ips, req, ctx);
  }
  auto set_lb_backend_members(const SetLbBackendMembersRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::set_lb_backend_members, req, ctx);
  }
  auto get_lb_backend_health(const GetLbBackendHealthRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::get_lb_backend_health, req, ctx);
  }
  auto set_lb_frontends(const SetLbFrontendsRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::set_lb_frontends, req, ctx);
  }
  auto set_endpoint_backends(const SetEndpointBackendsRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::set_endpoint_backends, req, ctx);
  }
  auto get_lb_datapath_status(const GetLbDatapathStatusRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::get_lb_datapath_status, req, ctx);
  }
  // A daemon that has not registered this path answers UNIMPLEMENTED, which reaches the caller as
  // the error of the result like any other status.
  auto set_nat_gateways(const SetNatGatewaysRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(net_service::set_nat_gateways, req, ctx);
  }
};

}  // namespace kovra::net
