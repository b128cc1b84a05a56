// The OneService method table against the schema, and the client and router over a real server.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include "kovra/one/one_service.h"
#include "kovra/rpc/testing/loopback.h"

namespace kovra::one {
namespace {

// Every table entry names a method of the schema by its exact path, with the schema's kind.
TEST(OneServiceMethods, PathsAndKindsMatchTheSchema) {
  // The lookup goes through the process-wide pool of compiled-in schemas and yields null for an
  // unknown name, so the assertion below must come before any use of `service`.
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("kovra.one.OneService");
  ASSERT_NE(service, nullptr);
  struct Row {
    const char* path;
    const char* name;
    bool streaming;
  };
  const Row rows[] = {
      {one_service::create_pod.path, one_service::create_pod.name, false},
      {one_service::start_pod.path, one_service::start_pod.name, false},
      {one_service::stop_pod.path, one_service::stop_pod.name, false},
      {one_service::get_pod.path, one_service::get_pod.name, false},
      {one_service::sync_pod.path, one_service::sync_pod.name, false},
      {one_service::logs.path, one_service::logs.name, true},
      {one_service::log_stream.path, one_service::log_stream.name, true},
      {one_service::get_metrics.path, one_service::get_metrics.name, false},
      {one_service::get_network_info.path, one_service::get_network_info.name, false},
  };
  // Together with the lookup by name in the loop, equal counts make the check cover the whole
  // service: a method added to the schema fails here until it gets a row.
  ASSERT_EQ(static_cast<int>(std::size(rows)), service->method_count());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto* method = service->FindMethodByName(row.name);
    // Ends the test at the first unknown name, because the next lines dereference `method`.
    ASSERT_NE(method, nullptr);
    // The expected path is built from the descriptor, e.g. "/kovra.one.OneService/GetPod";
    // wrapping `row.path` in a std::string makes this a comparison of contents.
    EXPECT_EQ(std::string(row.path), "/kovra.one.OneService/" + method->name());
    EXPECT_EQ(method->server_streaming(), row.streaming);
  }
}

// Answers GetPod with the asked id, refuses StartPod, streams two log chunks.
class Agent : public one_service_server::OneService {
 public:
  grpc::Status create_pod(grpc::ServerContext&, const CreatePodRequest&, Pod&) override { return unimplemented(); }
  // The code differs from the one unimplemented() returns, so the client test can tell this
  // refusal from a method that is not served.
  grpc::Status start_pod(grpc::ServerContext&, const StartPodRequest&, Pod&) override {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no image");
  }
  grpc::Status stop_pod(grpc::ServerContext&, const StopPodRequest&, Pod&) override { return unimplemented(); }
  grpc::Status get_pod(grpc::ServerContext&, const GetPodRequest& req, Pod& resp) override {
    // Echoing the id shows that the request's content reached the handler; the fixed address shows
    // that the response is the handler's own.
    resp.set_id(req.id());
    resp.set_ip_address("10.0.0.2");
    return grpc::Status::OK;
  }
  grpc::Status sync_pod(grpc::ServerContext&, const SyncPodRequest&, Pod&) override { return unimplemented(); }
  grpc::Status logs(grpc::ServerContext&, const LogsRequest& req, kovra::rpc::Outbound<LogsResponse>& out) override {
    for (int i = 0; i < 2; ++i) {
      LogsResponse chunk;
      chunk.set_container_id(req.container_id());
      // The offsets are 1 and 2, so a lost, repeated or reordered chunk shows up in the client's
      // list.
      chunk.set_next_offset(static_cast<uint64_t>(i + 1));
      out.write(chunk);
    }
    return grpc::Status::OK;
  }
  grpc::Status log_stream(grpc::ServerContext&, const LogStreamRequest&, kovra::rpc::Outbound<LogRecord>&) override {
    return unimplemented();
  }
  grpc::Status get_metrics(grpc::ServerContext&, const Empty&, Metrics&) override { return unimplemented(); }
  grpc::Status get_network_info(grpc::ServerContext&, const Empty&, NetworkInfo&) override { return unimplemented(); }

 private:
  static grpc::Status unimplemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not here"); }
};

TEST(OneServiceClient, CallsReachTheRouterAndStatusesComeBack) {
  one_service_server::OneServiceServer router(std::make_shared<Agent>());
  // The server is given a pointer to `router`, so the router is declared first and is destroyed
  // after it.
  kovra::rpc::testing::LoopbackServer server({&router});
  ASSERT_TRUE(server.started());
  OneServiceClient client(server.channel());

  GetPodRequest get;
  get.set_id("p1");
  auto pod = client.get_pod(get);
  // Stops on a failed call, since the lines below read the pod through the result.
  ASSERT_TRUE(pod) << pod.error().error_message();
  EXPECT_EQ(pod->id(), "p1");
  EXPECT_EQ(pod->ip_address(), "10.0.0.2");

  StartPodRequest start;
  start.set_id("p1");
  auto refused = client.start_pod(start);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error().error_message(), "no image");

  LogsRequest logs;
  logs.set_container_id("c");
  auto stream = client.logs(logs);
  std::vector<uint64_t> offsets;
  // Each next() has three outcomes: an error, a chunk, or an empty value at the end of the stream.
  // Here the third call returns the empty value and ends the loop.
  for (;;) {
    auto next = stream.next();
    // Must be the fatal form: it leaves the loop on an error, before `*next` is read.
    ASSERT_TRUE(next) << next.error().error_message();
    if (!*next) break;
    EXPECT_EQ((*next)->container_id(), "c");
    offsets.push_back((*next)->next_offset());
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace kovra::one
