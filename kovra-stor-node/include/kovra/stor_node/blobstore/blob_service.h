// The storage node's blob service: the disk blob store under the store directory,
// served over the blob object protocol on the blob address. `BlobService` is the
// blocking core (open, serve, stop); `start_blob_service` runs it on a task
// "kovra-stor-noded-blob" of its owner's `TaskGroup`, logs how it starts and ends
// (target kovra_stor_noded) and tells its owner the same through hooks. The daemon goes
// on without it when it fails.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kovra/stor_node/blobstore/disk_blob_store.h"
#include "kovra/base/error.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/obj_wire/server.h"

namespace kovra::stor_node::blobstore {

// How the blob service failed; the kind's text is the event start-up logs, the
// message the cause.
enum class BlobServiceErrorKind { StoreOpen, Bind, ServerExited, Spawn };
std::string_view describe(BlobServiceErrorKind kind);
using BlobServiceError = kovra::Error<BlobServiceErrorKind>;
template <typename T>
using BlobServiceResult = kovra::Result<T, BlobServiceErrorKind>;

class BlobService {
 public:
  // Opens the disk store of `store_dir` and binds the listener on `blob_addr`.
  static BlobServiceResult<std::unique_ptr<BlobService>> open(const std::filesystem::path& store_dir,
                                                              std::string_view blob_addr,
                                                              obj_wire::ServerOptions options = {});

  uint16_t port() const { return server_.port(); }
  // Serves until stop() (success) or until accepting fails (ServerExited).
  BlobServiceResult<void> serve();
  // Makes serve() return: no further connections, open ones ended. Any thread.
  void stop() { server_.stop(); }

  BlobService(UniqueFd listener, std::shared_ptr<DiskBlobStore> store, obj_wire::ServerOptions options)
      : server_(std::move(listener), std::move(store), options) {}

 private:
  obj_wire::BlobServer server_;
};

struct BlobServiceHooks {
  // The listener is bound on `port`; connections are served from now on.
  std::function<void(uint16_t port)> serving;
  // The service ended on its own (open, bind or accept failure); not called after a stop.
  std::function<void(const BlobServiceError& error)> failed;
};

// Starts the service on a task of `tasks`; Spawn when the task cannot be started. Stopping
// the group stops the service: no further connections, open ones ended.
BlobServiceResult<void> start_blob_service(kovra::sync::TaskGroup& tasks, std::filesystem::path store_dir,
                                           std::string blob_addr, BlobServiceHooks hooks = {},
                                           obj_wire::ServerOptions options = {});

}  // namespace kovra::stor_node::blobstore
