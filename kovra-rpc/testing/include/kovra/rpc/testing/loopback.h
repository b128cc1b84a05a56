// A real gRPC server on a loopback TCP port for tests, with the system's server settings, and a
// plain channel to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "kovra/rpc/server.h"

namespace kovra::rpc::testing {

class LoopbackServer {
 public:
  // Starts a server carrying `services` (kept alive by the caller) on 127.0.0.1 and a free port.
  explicit LoopbackServer(std::vector<grpc::Service*> services) {
    grpc::ServerBuilder builder;
    configure_server(builder);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    for (grpc::Service* s : services) builder.RegisterService(s);
    server_ = builder.BuildAndStart();
  }
  ~LoopbackServer() { server_->Shutdown(); }

  bool started() const { return server_ != nullptr && port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::shared_ptr<grpc::Channel> channel() const {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    return grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), args);
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace kovra::rpc::testing
