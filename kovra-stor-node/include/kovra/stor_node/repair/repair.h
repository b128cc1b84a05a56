// The repair side channel: storage nodes copy committed extents to each other over TCP,
// one RepairReadRequest answered by one RepairReadResponse carrying an extent image.
// `serve_repair` answers from this node's store; `RepairConn` / `pull_extent` fetch from
// a peer. Both sides use the replica protocol's frames over blocking sockets; failures are
// `NetError`s (net.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "kovra/base/chunk_id.h"
#include "kovra/base/unique_fd.h"
#include "kovra/stor/store.h"
#include "kovra/stor_node/net/net.h"
#include "kovra/stor_wire/message.h"

namespace kovra::stor_node {

// Time limits of a pull. They stay below the storage agent's 15 s request deadline, so a
// silent peer cannot hold a connection thread past it.
struct RepairLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds io{10000};
};

// Accepts repair connections forever, one detached "kovra-stor-repair" thread each.
// Returns only with the error that stopped it.
NetError serve_repair(kovra::UniqueFd listener, const std::filesystem::path& store_dir);

// Serves one repair connection until the peer ends it or sends anything but a
// RepairReadRequest.
NetResult<void> repair_conn(kovra::UniqueFd socket, const std::filesystem::path& store_dir);

// The reply for one request, answered from `store` over `store_dir`. A chunk that a cold restore
// is still copying (its marker is present) is refused like a chunk that cannot be opened.
kovra::stor_wire::RepairReadResponse answer_repair_read(kovra::stor::ChunkStore& store,
                                                        const std::filesystem::path& store_dir,
                                                        const kovra::stor_wire::RepairReadRequest& req);

// Image <-> reply, entry i at position i; hashes are sent as 0 and ignored on receipt.
kovra::stor_wire::RepairReadResponse image_to_response(const kovra::stor::ExtentImage& image);
// "repair source error: {}" for an error reply; "malformed repair image: ..." when the
// counts disagree.
NetResult<kovra::stor::ExtentImage> response_to_image(const kovra::stor_wire::RepairReadResponse& reply);

class RepairConn {
 public:
  static NetResult<RepairConn> connect(const kovra::stor_wire::SocketAddr& addr, RepairLimits limits = {});
  NetResult<kovra::stor::ExtentImage> pull(const kovra::ChunkId& chunk, uint32_t extent);

 private:
  explicit RepairConn(kovra::UniqueFd fd) : buffer_(65536), fd_(std::move(fd)) {}
  kovra::stor_wire::InputBuffer buffer_;
  kovra::UniqueFd fd_;
};

// Connects, pulls one extent, closes.
NetResult<kovra::stor::ExtentImage> pull_extent(const kovra::stor_wire::SocketAddr& addr, const kovra::ChunkId& chunk,
                                              uint32_t extent, RepairLimits limits = {});

}  // namespace kovra::stor_node
