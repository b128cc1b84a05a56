/*
 * Runs the blob server as a task: it opens the store, binds the address, then serves until it is
 * stopped or fails. start_blob_service returns once the task is spawned, so its result covers the
 * spawn alone. Later failures are logged and handed to hooks.failed, and hooks.serving receives
 * the port between a successful bind and the start of serving.
 */
#include "kovra/stor_node/blobstore/blob_service.h"

#include <stop_token>

#include "kovra/tracing/tracing.h"

namespace kovra::stor_node::blobstore {

std::string_view describe(BlobServiceErrorKind kind) {
  switch (kind) {
    case BlobServiceErrorKind::StoreOpen: return "blob store open failed; object storage disabled";
    case BlobServiceErrorKind::Bind: return "binding blob-addr";
    case BlobServiceErrorKind::ServerExited: return "blob server exited";
    case BlobServiceErrorKind::Spawn: return "spawning the blob thread";
  }
  // Reached for a value outside the listed kinds; without a default label the compiler can warn
  // about a kind that has no text.
  return "blob service failed";
}

BlobServiceResult<std::unique_ptr<BlobService>> BlobService::open(const std::filesystem::path& store_dir,
                                                                  std::string_view blob_addr,
                                                                  obj_wire::ServerOptions options) {
  // The store comes first, so an unusable directory is reported before the address is taken.
  auto store = DiskBlobStore::open(store_dir);
  if (!store) return kovra::fail(BlobServiceErrorKind::StoreOpen, store.error().message());
  auto listener = obj_wire::bind_listener(blob_addr);
  if (!listener) return kovra::fail(BlobServiceErrorKind::Bind, listener.error().message());
  return std::make_unique<BlobService>(std::move(*listener), std::move(*store), options);
}

BlobServiceResult<void> BlobService::serve() {
  auto served = server_.serve();
  if (!served) return kovra::fail(BlobServiceErrorKind::ServerExited, served.error().message());
  return {};
}

namespace {

void run_blob_service(std::stop_token stop, const std::filesystem::path& store_dir, const std::string& blob_addr,
                      const BlobServiceHooks& hooks, obj_wire::ServerOptions options) {
  constexpr std::string_view kTarget = "kovra_stor_noded";
  auto report = [&](const BlobServiceError& e) {
    if (e.kind() == BlobServiceErrorKind::Bind) {
      kovra::tracing::error(kTarget, describe(e.kind()), {{"error", e.message()}, {"blob", blob_addr}});
    } else {
      kovra::tracing::error(kTarget, describe(e.kind()), {{"error", e.message()}});
    }
    if (hooks.failed) hooks.failed(e);
  };
  // A stop that arrives before the task gets going ends it with nothing opened and no hook called.
  if (stop.stop_requested()) return;
  auto service = BlobService::open(store_dir, blob_addr, options);
  if (!service) return report(service.error());
  kovra::tracing::info(kTarget, "kovra-stor-noded: object-storage blob store (ADR-0043)", {{"blob", blob_addr}});
  // The hook runs on this task, so serve() does not start until it returns.
  if (hooks.serving) hooks.serving((*service)->port());
  // Declared outside the block so the result outlives the callback. Destroying a stop_callback
  // waits for a call running on another thread, so stop() has finished with the service before the
  // service is destroyed.
  BlobServiceResult<void> served;
  {
    // stop() before serve() makes serve() return at once.
    std::stop_callback on_stop(stop, [s = service->get()] { s->stop(); });
    served = (*service)->serve();
  }
  // An error after a stop request is taken as part of shutting down and is not reported.
  if (!served && !stop.stop_requested()) report(served.error());
}

}  // namespace

BlobServiceResult<void> start_blob_service(kovra::sync::TaskGroup& tasks, std::filesystem::path store_dir,
                                           std::string blob_addr, BlobServiceHooks hooks,
                                           obj_wire::ServerOptions options) {
  // The lambda owns the path, address and hooks because this function returns while the task may
  // still be running, and run_blob_service takes them by reference.
  auto spawned = tasks.spawn("kovra-stor-noded-blob", [store_dir = std::move(store_dir),
                                                        blob_addr = std::move(blob_addr), hooks = std::move(hooks),
                                                        options](std::stop_token stop) {
    run_blob_service(std::move(stop), store_dir, blob_addr, hooks, options);
  });
  if (!spawned) return kovra::fail(BlobServiceErrorKind::Spawn, spawned.error().message());
  return {};
}

}  // namespace kovra::stor_node::blobstore
