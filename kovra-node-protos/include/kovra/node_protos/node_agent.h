// kovra.node.NodeAgent: method table, server interface and router (`NodeAgentServer`), and a
// client for the control plane's side (used by tests and tools).
//
// Handlers run on the gRPC server's threads and may block. The router dispatches by exact path
// and answers strictly (kovra/rpc/server.h): unknown paths get status 12, request messages over
// 4194304 bytes status 11, undecodable ones status 13 with the decoder's text.
#pragma once

#include <memory>
#include <utility>

#include "kovra/node.pb.h"
#include "kovra/rpc/client.h"
#include "kovra/rpc/method.h"
#include "kovra/rpc/server.h"

namespace kovra::node {

namespace node_agent {
using kovra::rpc::BidiMethod;
using kovra::rpc::ServerStreamingMethod;
using kovra::rpc::UnaryMethod;

// These constants are the single source of the paths: NodeAgentServer registers them and
// NodeAgentClient calls them, so both sides change together. Matching is exact and case-sensitive,
// so an edited path cuts off peers built with the old one.
inline constexpr UnaryMethod<IdentifyRequest, IdentifyResponse> identify{"/kovra.node.NodeAgent/Identify", "Identify"};
inline constexpr UnaryMethod<HealthCheckRequest, HealthCheckResponse> health_check{
    "/kovra.node.NodeAgent/HealthCheck", "HealthCheck"};
// One request, then a stream of NodeReport messages until the handler returns.
inline constexpr ServerStreamingMethod<ReportRequest, NodeReport> report{"/kovra.node.NodeAgent/Report", "Report"};
// Both sides stream: assignments come in while acks go out, so one call can carry many
// assignments.
inline constexpr BidiMethod<NodeAssignment, AssignmentAck> apply_assignment{"/kovra.node.NodeAgent/ApplyAssignment",
                                                                            "ApplyAssignment"};
inline constexpr BidiMethod<ConsoleFrame, ConsoleFrame> console{"/kovra.node.NodeAgent/Console", "Console"};
inline constexpr UnaryMethod<InstallCertRequest, InstallCertResponse> install_cert{"/kovra.node.NodeAgent/InstallCert",
                                                                                    "InstallCert"};
inline constexpr UnaryMethod<RenewCertRequest, RenewCertResponse> renew_cert{"/kovra.node.NodeAgent/RenewCert",
                                                                              "RenewCert"};
inline constexpr UnaryMethod<BeginControlPlaneAdoptionRequest, BeginControlPlaneAdoptionResponse>
    begin_control_plane_adoption{"/kovra.node.NodeAgent/BeginControlPlaneAdoption", "BeginControlPlaneAdoption"};
inline constexpr UnaryMethod<InstallControlPlaneAdoptionRequest, InstallControlPlaneAdoptionResponse>
    install_control_plane_adoption{"/kovra.node.NodeAgent/InstallControlPlaneAdoption", "InstallControlPlaneAdoption"};
}  // namespace node_agent

namespace node_agent_server {

// The operations of NodeAgent, one per method, implemented by the node agent's service.
class NodeAgent {
 public:
  // Lets an implementation be destroyed through a NodeAgent pointer.
  virtual ~NodeAgent() = default;

  // Unary operations fill `resp` and return a status; with a status other than OK the caller gets
  // that error in place of the response. Calls can run at the same time on several server threads,
  // so an implementation must guard the state they share.
  virtual grpc::Status identify(grpc::ServerContext& ctx, const IdentifyRequest& req, IdentifyResponse& resp) = 0;
  virtual grpc::Status health_check(grpc::ServerContext& ctx, const HealthCheckRequest& req,
                                    HealthCheckResponse& resp) = 0;
  // The handler writes any number of reports to `out`; returning ends the stream, and the returned
  // status is what the client sees after the last report.
  virtual grpc::Status report(grpc::ServerContext& ctx, const ReportRequest& req,
                              kovra::rpc::Outbound<NodeReport>& out) = 0;
  // `in.next()` yields an error, an empty value once the client has finished sending, or a
  // message. A handler should return the error as its status, so that the client learns why the
  // stream ended.
  virtual grpc::Status apply_assignment(grpc::ServerContext& ctx, kovra::rpc::Inbound<NodeAssignment>& in,
                                        kovra::rpc::Outbound<AssignmentAck>& out) = 0;
  virtual grpc::Status console(grpc::ServerContext& ctx, kovra::rpc::Inbound<ConsoleFrame>& in,
                               kovra::rpc::Outbound<ConsoleFrame>& out) = 0;
  virtual grpc::Status install_cert(grpc::ServerContext& ctx, const InstallCertRequest& req,
                                    InstallCertResponse& resp) = 0;
  virtual grpc::Status renew_cert(grpc::ServerContext& ctx, const RenewCertRequest& req, RenewCertResponse& resp) = 0;
  virtual grpc::Status begin_control_plane_adoption(grpc::ServerContext& ctx,
                                                    const BeginControlPlaneAdoptionRequest& req,
                                                    BeginControlPlaneAdoptionResponse& resp) = 0;
  virtual grpc::Status install_control_plane_adoption(grpc::ServerContext& ctx,
                                                      const InstallControlPlaneAdoptionRequest& req,
                                                      InstallControlPlaneAdoptionResponse& resp) = 0;
};

// The router of NodeAgent around one shared implementation; register it with a grpc::ServerBuilder
// that went through kovra::rpc::configure_server.
class NodeAgentServer : public kovra::rpc::Router {
 public:
  // Registers one lambda per method, and the method constant's type decides the lambda's
  // parameters: request and response for unary, request and `out` for server streaming, `in` and
  // `out` for bidi. A new operation needs a constant, a virtual method and an `add` here; without
  // the `add` the code still compiles, but the path is answered as unknown. `service` must not be
  // null, since the handlers call through it unchecked.
  explicit NodeAgentServer(std::shared_ptr<NodeAgent> service) : service_(std::move(service)) {
    // Taken from `service_`, because the parameter `service` is already empty after the move. The
    // lambdas copy this raw pointer and own nothing.
    NodeAgent* s = service_.get();
    add(node_agent::identify, [s](auto& ctx, const auto& req, auto& resp) { return s->identify(ctx, req, resp); });
    add(node_agent::health_check,
        [s](auto& ctx, const auto& req, auto& resp) { return s->health_check(ctx, req, resp); });
    // `req` arrives complete, and `out` takes the place of a response object, so the handler can
    // write repeatedly.
    add(node_agent::report, [s](auto& ctx, const auto& req, auto& out) { return s->report(ctx, req, out); });
    add(node_agent::apply_assignment,
        [s](auto& ctx, auto& in, auto& out) { return s->apply_assignment(ctx, in, out); });
    add(node_agent::console, [s](auto& ctx, auto& in, auto& out) { return s->console(ctx, in, out); });
    add(node_agent::install_cert,
        [s](auto& ctx, const auto& req, auto& resp) { return s->install_cert(ctx, req, resp); });
    add(node_agent::renew_cert, [s](auto& ctx, const auto& req, auto& resp) { return s->renew_cert(ctx, req, resp); });
    // This method and the next follow the unary pattern: the lambda forwards its arguments and
    // returns the handler's status unchanged.
    add(node_agent::begin_control_plane_adoption, [s](auto& ctx, const auto& req, auto& resp) {
      return s->begin_control_plane_adoption(ctx, req, resp);
    });
    add(node_agent::install_control_plane_adoption, [s](auto& ctx, const auto& req, auto& resp) {
      return s->install_control_plane_adoption(ctx, req, resp);
    });
  }

 private:
  // Keeps the implementation alive for the raw pointer held by the registered lambdas, even if the
  // creator drops its own reference.
  std::shared_ptr<NodeAgent> service_;
};

}  // namespace node_agent_server

namespace node_agent_client {

// The control plane's side of NodeAgent. Outside the system; here for tests and tools.
class NodeAgentClient : public kovra::rpc::Client {
 public:
  using Client::Client;

  // Unary calls return either the response or a grpc::Status as the error, so check `has_value()`
  // before reading the response. The context stays the caller's: it is passed as a raw pointer and
  // must live until the call returns.
  auto identify(const IdentifyRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(node_agent::identify, req, ctx);
  }
  auto health_check(const HealthCheckRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(node_agent::health_check, req, ctx);
  }
  // Streaming calls take ownership of the context, because the stream goes on after this method
  // returns and gRPC needs the context for as long as the call runs. Read the reports with
  // `next()` on the returned object until it gives an empty value or an error.
  auto report(const ReportRequest& req, std::unique_ptr<grpc::ClientContext> ctx = nullptr) const {
    return open(node_agent::report, req, std::move(ctx));
  }
  // There is no request argument: messages go out through `send()` on the returned object, and
  // `finish_sending()` tells the server that no more will come.
  auto apply_assignment(std::unique_ptr<grpc::ClientContext> ctx = nullptr) const {
    return open(node_agent::apply_assignment, std::move(ctx));
  }
  auto console(std::unique_ptr<grpc::ClientContext> ctx = nullptr) const {
    return open(node_agent::console, std::move(ctx));
  }
  auto install_cert(const InstallCertRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(node_agent::install_cert, req, ctx);
  }
  auto renew_cert(const RenewCertRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(node_agent::renew_cert, req, ctx);
  }
  auto begin_control_plane_adoption(const BeginControlPlaneAdoptionRequest& req,
                                    grpc::ClientContext* ctx = nullptr) const {
    return call(node_agent::begin_control_plane_adoption, req, ctx);
  }
  auto install_control_plane_adoption(const InstallControlPlaneAdoptionRequest& req,
                                      grpc::ClientContext* ctx = nullptr) const {
    return call(node_agent::install_control_plane_adoption, req, ctx);
  }
};

}  // namespace node_agent_client

// Two storage facets are equal when all four fields are: the numbers first, then the addresses
// byte for byte.
inline bool same_facet(const StorageFacet& a, const StorageFacet& b) {
  // The && chain stops at the first difference, so the strings are compared only when both numbers
  // match. Two spellings of one address count as different, and an unset field equals one set to
  // its default. A field added to StorageFacet must be added here too, or changes to it go
  // unnoticed.
  return a.capacity_mib() == b.capacity_mib() && a.free_mib() == b.free_mib() && a.data_addr() == b.data_addr() &&
         a.repair_addr() == b.repair_addr();
}

}  // namespace kovra::node
