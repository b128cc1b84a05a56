// What the repository benchmarks stand on: moto_server and three storage nodes, with the file
// system they run on printed first.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>

#include "kovra/stor_agent/testing/node_cluster.h"
#include "kovra/testing/s3_server.h"

namespace kovra::bench {

struct RepoBenchEnv {
  std::unique_ptr<kovra::testing::S3TestServer> server;
  std::unique_ptr<kovra::stor_agent::testing::NodeCluster> nodes;
};

// Nothing, with the reason on standard error, when a part cannot start.
inline std::optional<RepoBenchEnv> start_repo_bench_env() {
  if (kovra::stor_agent::testing::kNoded == nullptr) {
    std::fprintf(stderr, "kovra-stor-noded is not built in this tree\n");
    return std::nullopt;
  }
  auto server = kovra::testing::S3TestServer::start();
  if (!server) {
    std::fprintf(stderr, "S3 test server: %s\n", server.error().c_str());
    return std::nullopt;
  }
  RepoBenchEnv env{std::move(*server), std::make_unique<kovra::stor_agent::testing::NodeCluster>(3)};
  if (env.nodes->size() != 3) return std::nullopt;
  std::printf("file system: %s%s\n", env.nodes->root().c_str(),
              env.nodes->on_xfs() ? " (loop-mounted XFS)" : " (no XFS mount)");
  return env;
}

}  // namespace kovra::bench
