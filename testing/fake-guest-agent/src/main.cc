// kovra-fake-guest-agent --socket PATH [--script FILE] [--log FILE]
// Serves kovra.one.OneService on the Unix socket PATH until SIGTERM or SIGINT. The script (a JSON
// object, read again for every call; none means default answers) and the call log (one JSON line
// per call: method and the request's bytes in hex) default to PATH.script.json and PATH.calls.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "agent.h"

int main(int argc, char** argv) {
  std::string socket, script, log;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--socket") socket = argv[i + 1];
    else if (opt == "--script") script = argv[i + 1];
    else if (opt == "--log") log = argv[i + 1];
    else {
      std::fprintf(stderr, "kovra-fake-guest-agent: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (socket.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: kovra-fake-guest-agent --socket PATH [--script FILE] [--log FILE]\n");
    return 2;
  }
  if (script.empty()) script = socket + ".script.json";
  if (log.empty()) log = socket + ".calls";

  // Before any thread exists, so that only the wait below takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto agent = std::make_shared<kovra::testing::fake_agent::ScriptedAgent>(script, log);
  kovra::one::one_service_server::OneServiceServer router(agent);
  ::unlink(socket.c_str());
  grpc::ServerBuilder builder;
  kovra::rpc::configure_server(builder);
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  builder.RegisterService(&router);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "kovra-fake-guest-agent: cannot listen on %s\n", socket.c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  agent->stop();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  server->Wait();
  ::unlink(socket.c_str());
  return 0;
}
