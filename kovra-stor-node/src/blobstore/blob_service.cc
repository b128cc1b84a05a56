#include "kovra/stor_node/blobstore/blob_service.h"

#include <pthread.h>

#include <system_error>

#include "kovra/tracing/tracing.h"

namespace kovra::stor_node::blobstore {

std::string_view describe(BlobServiceErrorKind kind) {
  switch (kind) {
    case BlobServiceErrorKind::StoreOpen: return "blob store open failed; object storage disabled";
    case BlobServiceErrorKind::Bind: return "binding blob-addr";
    case BlobServiceErrorKind::ServerExited: return "blob server exited";
    case BlobServiceErrorKind::Spawn: return "spawning the blob thread";
  }
  return "blob service failed";
}

BlobServiceResult<std::unique_ptr<BlobService>> BlobService::open(const std::filesystem::path& store_dir,
                                                                  std::string_view blob_addr,
                                                                  obj_wire::ServerOptions options) {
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

BlobServiceResult<std::unique_ptr<BlobThread>> BlobThread::start(std::filesystem::path store_dir,
                                                                 std::string blob_addr, BlobThreadHooks hooks,
                                                                 obj_wire::ServerOptions options) {
  std::unique_ptr<BlobThread> t(new BlobThread());
  try {
    t->thread_ = std::thread(&BlobThread::run, t.get(), std::move(store_dir), std::move(blob_addr), std::move(hooks),
                             options);
  } catch (const std::system_error& e) {
    return kovra::fail(BlobServiceErrorKind::Spawn, e.what());
  }
  return t;
}

void BlobThread::run(std::filesystem::path store_dir, std::string blob_addr, BlobThreadHooks hooks,
                     obj_wire::ServerOptions options) {
  // Thread names are cut to 15 bytes by the kernel.
  ::pthread_setname_np(::pthread_self(), std::string("kovra-stor-noded-blob").substr(0, 15).c_str());
  constexpr std::string_view kTarget = "kovra_stor_noded";
  auto report = [&](const BlobServiceError& e) {
    if (e.kind() == BlobServiceErrorKind::Bind) {
      kovra::tracing::error(kTarget, describe(e.kind()), {{"error", e.message()}, {"blob", blob_addr}});
    } else {
      kovra::tracing::error(kTarget, describe(e.kind()), {{"error", e.message()}});
    }
    if (hooks.failed) hooks.failed(e);
  };
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  auto service = BlobService::open(store_dir, blob_addr, options);
  if (!service) return report(service.error());
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    service_ = service->get();
  }
  kovra::tracing::info(kTarget, "kovra-stor-noded: object-storage blob store (ADR-0043)", {{"blob", blob_addr}});
  if (hooks.serving) hooks.serving((*service)->port());
  auto served = (*service)->serve();
  bool stopped;
  {
    std::lock_guard lock(mu_);
    service_ = nullptr;
    stopped = stopped_;
  }
  if (!served && !stopped) report(served.error());
}

void BlobThread::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (service_) service_->stop();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

BlobThread::~BlobThread() { stop(); }

}  // namespace kovra::stor_node::blobstore
