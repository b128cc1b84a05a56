#include "kovra/stor_node/repair/repair.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kovra/stor/gc.h"
#include "kovra/stor/store.h"
#include "kovra/stor_node/net/conn_slots.h"
#include "kovra/stor_node/net/log_limit.h"
#include "kovra/stor_node/registry/checkpoint.h"
#include "kovra/stor_node/registry/cold_restore_marker.h"
#include "kovra/stor_wire/block_ctx.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

using namespace kovra::stor_wire;

namespace {

constexpr std::string_view kTarget = "kovra_stor_node::repair";

// "1.2.3.4" or "[::1]": the host of a socket address, without its port.
std::string host_text(const SocketAddr& addr) {
  std::string text = addr.to_string();
  return text.substr(0, text.rfind(':'));
}

RepairReadResponse error_reply(uint32_t extent, std::string text) {
  RepairReadResponse r;
  r.result = std::unexpected(WireError::bad_request(std::move(text)));
  r.extent = extent;
  return r;
}

}  // namespace

RepairReadResponse image_to_response(const kovra::stor::ExtentImage& image) {
  RepairReadResponse r;
  r.extent = image.extent;
  r.gen_number = image.gen_number;
  r.flush_number = image.flush_number;
  r.blocks.reserve(image.blocks.size());
  r.births.reserve(image.blocks.size());
  r.ctxs.reserve(image.blocks.size());
  std::vector<uint8_t> data(image.blocks.size() * kBlockSize);
  for (size_t i = 0; i < image.blocks.size(); ++i) {
    const auto& e = image.blocks[i];
    r.blocks.push_back(e.block);
    r.births.push_back(e.stamp);
    r.ctxs.push_back(BlockCtx{0, enc_to_wire(e.enc)});
    std::memcpy(data.data() + i * kBlockSize, e.data.data(), std::min<size_t>(e.data.size(), kBlockSize));
  }
  r.data = Bytes::from_vector(std::move(data));
  return r;
}

NetResult<kovra::stor::ExtentImage> response_to_image(const RepairReadResponse& reply) {
  if (!reply.result)
    return std::unexpected(NetError::peer(fmt::format("repair source error: {}", reply.result.error().to_string())));
  size_t n = reply.blocks.size();
  if (reply.births.size() != n || reply.ctxs.size() != n || reply.data.size() != n * kBlockSize)
    return std::unexpected(NetError::peer(fmt::format("malformed repair image: {} blocks / {} births / {} ctxs / {} data bytes",
                                                      reply.blocks.size(), reply.births.size(), reply.ctxs.size(),
                                                      reply.data.size())));
  kovra::stor::ExtentImage image;
  image.extent = reply.extent;
  image.gen_number = reply.gen_number;
  image.flush_number = reply.flush_number;
  image.blocks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    kovra::stor::RepairBlock e;
    const uint8_t* src = reply.data.data() + i * kBlockSize;
    e.data.assign(src, src + kBlockSize);
    e.stamp = reply.births[i];
    e.block = reply.blocks[i];
    e.enc = enc_from_wire(reply.ctxs[i].enc);
    image.blocks.push_back(std::move(e));
  }
  return image;
}

RepairReadResponse answer_repair_read(kovra::stor::ChunkStore& store, const std::filesystem::path& store_dir,
                                      const RepairReadRequest& req, const StoreHistory* history) {
  kovra::ChunkId chunk(req.chunk);
  // A half-copied chunk would pass its gaps on to the peer as if they were committed state.
  if (has_cold_restore_marker(store_dir, chunk))
    return error_reply(req.extent, fmt::format("open: chunk {} is being cold-restored and is incomplete", chunk.to_string()));
  // Nor a copy a coordinator's repair made and has not yet levelled whole: a peer's restore
  // must not count it as one that shows the chunk's history.
  if (has_levelling_marker(store_dir, chunk))
    return error_reply(req.extent, fmt::format("open: chunk {} is being levelled by a coordinator and is incomplete",
                                               chunk.to_string()));
  // A store that fails to serve a peer's repair is a fault of this node: an error when its data
  // is corrupt or a disk operation failed, else a warning.
  auto failed = [&](std::string_view op, const kovra::stor::StorError& e) {
    using kovra::stor::StorErrorKind;
    static LogLimit limit;
    if (e.kind() == StorErrorKind::ChunkNotFound) return;
    if (auto held = limit.admit()) {
      const bool disk = e.kind() == StorErrorKind::Corruption || e.kind() == StorErrorKind::Io ||
                        e.kind() == StorErrorKind::Poisoned || e.kind() == StorErrorKind::OutOfSpace;
      kovra::tracing::event(disk ? kovra::tracing::Level::Error : kovra::tracing::Level::Warn, kTarget,
                            "cannot serve a peer's repair read",
                            {{"chunk", chunk.to_string()}, {"extent", req.extent}, {"op", op}, {"error", e.message()},
                             {"suppressed", *held}});
    }
  };
  auto handle = store.open(chunk);
  if (!handle) {
    failed("open", handle.error());
    // Only a store that can show it never held the chunk shows what a quorum flushed: one that lost
    // its copy, cannot tell (a new or adopted store), no keep-set has reached, or whose keep-set
    // does not name the chunk (a placement it has not been told of) is no peer that holds none.
    if (history && handle.error().kind() == kovra::stor::StorErrorKind::ChunkNotFound) {
      const Absence absent = history->absence(chunk);
      if (absent.kind != Absence::Kind::NeverHeld) {
        return error_reply(req.extent, fmt::format("open: {}; {}: {}", handle.error().message(),
                                                   kCannotShowNeverHeld, absent.text));
      }
    }
    return error_reply(req.extent, fmt::format("open: {}", handle.error().message()));
  }
  auto image = store.read_for_repair(*handle, req.extent);
  (void)store.close(*handle);
  if (!image) {
    failed("read_for_repair", image.error());
    return error_reply(req.extent, fmt::format("read_for_repair: {}", image.error().message()));
  }
  RepairReadResponse reply = image_to_response(*image);
  if (history) reply.data_since.value = history->data_since(chunk);
  return reply;
}

RepairVersionsResponse answer_repair_versions(kovra::stor::ChunkStore& store, const std::filesystem::path& store_dir,
                                              const RepairVersionsRequest& req, const ChunkRegistry* registry) {
  kovra::ChunkId chunk(req.chunk);
  RepairVersionsResponse out;
  // A rollback rewrites the chunk's files (and an open here would complete it from another
  // engine): its versions are known once it has ended.
  if ((registry && registry->is_claimed_for(chunk, ClaimKind::Rollback)) ||
      kovra::stor::gc::has_pending_restore(store_dir, chunk)) {
    out.result = std::unexpected(WireError::bad_request(fmt::format(
        "chunk {} {} — ask again once it has ended", chunk.to_string(), std::string(kRollingBack))));
    return out;
  }
  // A half-copied chunk does not stand at the versions its files show.
  if (has_cold_restore_marker(store_dir, chunk)) {
    out.result = std::unexpected(
        WireError::bad_request(fmt::format("open: chunk {} is being cold-restored and is incomplete", chunk.to_string())));
    return out;
  }
  // Nor does a copy a coordinator's repair made and has not yet levelled whole.
  if (has_levelling_marker(store_dir, chunk)) {
    out.result = std::unexpected(WireError::bad_request(
        fmt::format("open: chunk {} is being levelled by a coordinator and is incomplete", chunk.to_string())));
    return out;
  }
  auto handle = store.open(chunk);
  if (!handle) {
    out.result = std::unexpected(WireError::bad_request(fmt::format("open: {}", handle.error().message())));
    return out;
  }
  auto versions = store.extent_versions(*handle);
  (void)store.close(*handle);
  if (!versions) {
    out.result = std::unexpected(WireError::io(fmt::format("extent versions: {}", versions.error().message())));
    return out;
  }
  for (const auto& v : *versions) {
    out.gens.push_back(v.gen_number);
    out.flushes.push_back(v.flush_number);
  }
  if (req.checkpoint) {
    const CheckpointState copy = checkpoint_on_disk(find_checkpoint_dir(store_dir, chunk, *req.checkpoint));
    if (copy.kind == CheckpointState::Kind::Witnessed) out.copy_flush = copy.at_flush;
  }
  return out;
}

namespace {

// The refusal of a host that is no repair peer of the chunk, or nothing when `from` is one.
std::optional<WireError> stranger(ChunkRegistry* registry, const std::optional<SocketAddr>& from,
                                  const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint) {
  // Whoever reaches the port is no reason to tell or remove anything: only the chunk's other
  // replicas, as this node's keep-set knows them, may ask.
  if (registry && from && registry->is_repair_peer(chunk, *from)) return std::nullopt;
  const std::string host = from ? host_text(*from) : std::string("an unknown host");
  static LogLimit limit;
  if (auto held = limit.admit()) {
    kovra::tracing::warn(kTarget, "refused a checkpoint drop from a host that is no repair peer of the chunk",
                         {{"peer", host}, {"chunk", chunk.to_string()}, {"checkpoint", checkpoint.to_simple()},
                          {"suppressed", *held}});
  }
  return WireError::bad_request(fmt::format(
      "{} is no repair peer of chunk {} in this node's keep-set — refusing to drop its checkpoints", host,
      chunk.to_string()));
}

// The refusal of an older form of drop from a peer: it names no take, or was decided by the
// clocks of two hosts alone.
WireError older_form(const SocketAddr& from, const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint) {
  static LogLimit limit;
  if (auto held = limit.admit()) {
    kovra::tracing::warn(kTarget,
                         "refused a checkpoint drop of an older form, from a peer that runs an older version",
                         {{"peer", from.to_string()}, {"chunk", chunk.to_string()},
                          {"checkpoint", checkpoint.to_simple()}, {"suppressed", *held}});
  }
  return WireError::bad_request(fmt::format(
      "this node drops its copy of checkpoint {} of chunk {} only for a drop that names the take it means, which {} "
      "does not send: update it, then delete the checkpoint again",
      checkpoint.to_simple(), chunk.to_string(), host_text(from)));
}

}  // namespace

CheckpointDropAck answer_checkpoint_drop(const std::filesystem::path&, ChunkRegistry* registry,
                                         const std::optional<SocketAddr>& from, const CheckpointDrop& req) {
  const kovra::ChunkId chunk(req.chunk);
  if (auto refused = stranger(registry, from, chunk, req.checkpoint)) return CheckpointDropAck{std::unexpected(*refused)};
  return CheckpointDropAck{std::unexpected(older_form(*from, chunk, req.checkpoint))};
}

CheckpointDropIfAck answer_checkpoint_drop_if(const std::filesystem::path&, ChunkRegistry* registry,
                                              const std::optional<SocketAddr>& from, const CheckpointDropIf& req) {
  const kovra::ChunkId chunk(req.chunk);
  if (auto refused = stranger(registry, from, chunk, req.checkpoint)) {
    return CheckpointDropIfAck{std::unexpected(*refused), 0, 0};
  }
  return CheckpointDropIfAck{std::unexpected(older_form(*from, chunk, req.checkpoint)), 0, 0};
}

namespace {

// Removes the copy of `checkpoint` of `chunk` that `state` shows (the caller holds the chunk's turn
// and has found it to be the take a delete covers), unless a rollback, a take or a reader keeps it:
// then why. Logs `message` when it goes, and what the copy had refused.
std::optional<WireError> remove_copy(const std::filesystem::path& store_dir, ChunkRegistry& registry,
                                     const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint,
                                     const CheckpointState& state, std::string_view message,
                                     const std::optional<SocketAddr>& peer);

}  // namespace

CheckpointDropIfTakeAck answer_checkpoint_drop_if_take(const std::filesystem::path& store_dir, ChunkRegistry* registry,
                                                       const std::optional<SocketAddr>& from,
                                                       const CheckpointDropIfTake& req) {
  const kovra::ChunkId chunk(req.chunk);
  const std::string chunk_text = chunk.to_string(), checkpoint_text = req.checkpoint.to_simple();
  auto refuse = [](WireError e) { return CheckpointDropIfTakeAck{std::unexpected(std::move(e)), std::nullopt, 0, {}}; };
  if (auto refused = stranger(registry, from, chunk, req.checkpoint)) return refuse(std::move(*refused));
  // Not while a take (a checkpointing flush, TakeCheckpoint) works on the chunk.
  ChunkRegistry::Turns turn = registry->take_turns({chunk});
  const auto dir = find_checkpoint_dir(store_dir, chunk, req.checkpoint);
  remove_witness_leftover(dir);  // a take interrupted by a crash; none writes it while we hold the turn
  const CheckpointState state = checkpoint_on_disk(dir);
  std::optional<TakeId> copy;
  switch (state.kind) {
    case CheckpointState::Kind::Absent: break;
    case CheckpointState::Kind::Torn:
      if (state.unreadable_witness) {
        return refuse(WireError::bad_request(fmt::format(
            "the witness of checkpoint {} of chunk {} on this node cannot be read, so its copy may be any take and "
            "stays — ask again later",
            checkpoint_text, chunk_text)));
      }
      copy = TakeId::unfinished();
      break;
    case CheckpointState::Kind::Witnessed:
      if (state.take) {
        copy = state.take->id;
      } else {
        // Witnessed before take records existed: named by its witness file, which any take of
        // this process replaces.
        struct stat st {};
        copy = TakeId::witness(::stat((dir / ".taken-at").c_str(), &st) == 0 ? st.st_ino : 0);
      }
      break;
  }
  // No age: a copy's identity alone decides whether a delete covers it (an older node that reads
  // an age of at least 0 and no upper bound cannot show the copy older than its delete either).
  auto answer = [&] { return CheckpointDropIfTakeAck{{}, copy, 0, std::nullopt}; };
  // A flush's take the peer's delete covers: remembered before anything is answered, so that the
  // flush, should it reach this node late, keeps no copy (registry/deleted_takes.h).
  if (req.drop && req.drop->kind == TakeId::Kind::Flush) {
    auto deleted = registry->deleted_takes();
    auto remembered = deleted ? deleted->remember(chunk, req.checkpoint, *req.drop)
                              : std::expected<void, std::string>(std::unexpected(std::string("not started yet")));
    if (!remembered) {
      return refuse(WireError::io(fmt::format(
          "this node cannot remember that take {} of checkpoint {} of chunk {} is deleted ({}) — ask again later",
          to_text(*req.drop), checkpoint_text, chunk_text, remembered.error())));
    }
  }
  if (!copy || !req.drop || *req.drop != *copy) return answer();
  // The take the peer means.
  if (auto refused = remove_copy(store_dir, *registry, chunk, req.checkpoint, state,
                                 "deleted checkpoint reflink at a peer's request", from)) {
    return refuse(std::move(*refused));
  }
  return CheckpointDropIfTakeAck{};
}

std::expected<std::optional<TakeId>, std::string> drop_own_copy_if_take(const std::filesystem::path& store_dir,
                                                                       ChunkRegistry& registry,
                                                                       const kovra::ChunkId& chunk,
                                                                       const kovra::Uuid& checkpoint,
                                                                       const TakeId& take) {
  ChunkRegistry::Turns turn = registry.take_turns({chunk});
  const auto dir = find_checkpoint_dir(store_dir, chunk, checkpoint);
  remove_witness_leftover(dir);
  const CheckpointState state = checkpoint_on_disk(dir);
  if (state.kind == CheckpointState::Kind::Absent) return std::nullopt;
  if (!state.take) {
    return state.kind == CheckpointState::Kind::Witnessed ? std::optional(TakeId::witness(0))
                                                          : std::optional(TakeId::unfinished());
  }
  if (state.take->id != take) return state.take->id;
  if (auto refused = remove_copy(store_dir, registry, chunk, checkpoint, state,
                                 "deleted this node's copy of a checkpoint: a delete covers its take", std::nullopt)) {
    return std::unexpected(refused->text);
  }
  return std::nullopt;
}

namespace {

std::optional<WireError> remove_copy(const std::filesystem::path& store_dir, ChunkRegistry& registry,
                                     const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint,
                                     const CheckpointState& state, std::string_view message,
                                     const std::optional<SocketAddr>& peer) {
  const std::string chunk_text = chunk.to_string(), checkpoint_text = checkpoint.to_simple();
  // A rollback or a backup reading the checkpoint keeps it: the removal holds it alone, which is
  // refused while one reads it (and keeps new readers off until the files are gone).
  if (kovra::stor::gc::has_pending_restore(store_dir, chunk)) {
    return WireError::bad_request(fmt::format(
        "chunk {} has an unfinished checkpoint rollback on this node — its checkpoints stay until the rollback "
        "completes",
        chunk_text));
  }
  if (registry.is_claimed(chunk)) {
    return WireError::bad_request(
        fmt::format("chunk {} is held by a checkpoint take or rollback on this node — ask again later", chunk_text));
  }
  auto removal = registry.hold_for_removal({chunk, checkpoint});
  if (!removal) {
    return WireError::bad_request(fmt::format(
        "checkpoint {} of chunk {} is being read (a rollback or a backup) or removed on this node — ask again later",
        checkpoint_text, chunk_text));
  }
  auto removed = remove_checkpoint_dirs(store_dir, chunk, checkpoint);
  if (!removed) {
    kovra::tracing::warn(kTarget, "checkpoint delete failed",
                         {{"chunk", chunk_text}, {"checkpoint", checkpoint_text}, {"error", removed.error().message()}});
    return WireError::io(
        fmt::format("remove checkpoint {} of chunk {}: {}", checkpoint_text, chunk_text, removed.error().message()));
  }
  if (*removed > 0) {
    kovra::tracing::info(kTarget, message,
                         {{"chunk", chunk_text}, {"checkpoint", checkpoint_text},
                          {"peer", peer ? peer->to_string() : std::string("-")},
                          {"take", state.take ? to_text(state.take->id) : std::string("-")}});
  }
  // Takes of the checkpoint that this node refused while it held the copy: they may have been
  // sent before the delete or after it, which nothing here tells; where one reaches a replica
  // late, its copy stays there.
  if (!state.refused.empty()) {
    std::string refused;
    for (const TakeId& t : state.refused) refused += (refused.empty() ? "" : ",") + to_text(t);
    kovra::tracing::warn(kTarget,
                         "dropped a copy of a checkpoint whose re-take at a later flush this node refused; a replica "
                         "that flush reaches late may keep a copy of that take (its \".taken-at\" names it as one "
                         "of the takes refused here): where a replica holds a copy of one of them and nobody took the "
                         "checkpoint again, delete it again there",
                         {{"chunk", chunk_text}, {"checkpoint", checkpoint_text}, {"refused", refused}});
  }
  return std::nullopt;
}

}  // namespace

NetResult<void> repair_conn(kovra::UniqueFd socket, const std::filesystem::path& store_dir, std::stop_token stop,
                            std::chrono::milliseconds request_within, const std::function<void()>& on_request,
                            const std::shared_ptr<ChunkRegistry>& registry) {
  // The socket stays open until return, so the callback never shuts down a reused number.
  std::stop_callback end_on_stop(stop, [fd = socket.get()] { ::shutdown(fd, SHUT_RDWR); });
  set_nodelay(socket.get());
  // A peer that stops reading its answers must not hold the connection either.
  set_io_timeouts(socket.get(), request_within);
  std::unique_ptr<kovra::stor::XfsChunkStore> store;  // opened for the first request
  std::optional<SocketAddr> from;                       // the peer, looked up for its first drop
  InputBuffer buffer(65536);
  while (true) {
    auto got = read_msg(socket.get(), buffer, std::chrono::steady_clock::now() + request_within);
    if (!got) return std::unexpected(got.error());
    if (std::holds_alternative<EndOfStream>(*got)) return {};
    const Message& msg = std::get<Message>(*got);
    // The checkpoint drops, answered once the connection's source is known; an answer is one of
    // the answer_checkpoint_drop* functions above.
    const auto* old_drop = msg.get_if<CheckpointDrop>();
    const auto* old_drop_if = msg.get_if<CheckpointDropIf>();
    const auto* drop = msg.get_if<CheckpointDropIfTake>();
    if (old_drop != nullptr || old_drop_if != nullptr || drop != nullptr) {
      if (on_request) on_request();
      if (stop.stop_requested()) return {};  // ended meanwhile: not answered
      if (!from) {
        if (auto peer = peer_addr(socket.get())) from = *peer;
      }
      const Message answer =
          old_drop != nullptr      ? Message(answer_checkpoint_drop(store_dir, registry.get(), from, *old_drop))
          : old_drop_if != nullptr ? Message(answer_checkpoint_drop_if(store_dir, registry.get(), from, *old_drop_if))
                                   : Message(answer_checkpoint_drop_if_take(store_dir, registry.get(), from, *drop));
      if (auto w = write_msg(socket.get(), answer); !w) return w;
      continue;
    }
    const auto* req = msg.get_if<RepairReadRequest>();
    const auto* versions = msg.get_if<RepairVersionsRequest>();
    if (!req && !versions) return {};
    if (on_request) on_request();
    if (stop.stop_requested()) return {};  // ended meanwhile: not answered
    if (!store) {
      auto opened = kovra::stor::XfsChunkStore::open_with_cap(store_dir, 4096);
      if (!opened) return std::unexpected(NetError::os(EIO, opened.error().message()));
      store = std::move(*opened);
    }
    const auto history = registry ? registry->history() : nullptr;
    Message reply = req ? Message(answer_repair_read(*store, store_dir, *req, history.get()))
                        : Message(answer_repair_versions(*store, store_dir, *versions, registry.get()));
    if (auto w = write_msg(socket.get(), reply); !w) return w;
  }
}

NetResult<void> serve_repair(kovra::UniqueFd listener, const std::filesystem::path& store_dir,
                             kovra::sync::TaskGroup& tasks, RepairServerLimits limits,
                             std::shared_ptr<ChunkRegistry> registry) {
  std::stop_token stop = tasks.stop_token();
  // A shut-down listener makes the blocked accept return.
  std::stop_callback end_on_stop(stop, [fd = listener.get()] { ::shutdown(fd, SHUT_RDWR); });
  ConnSlots slots(ConnLimit{.listener = "repair", .cap = limits.max_connections});
  while (true) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (stop.stop_requested()) return {};
      if (err == EINTR || err == ECONNABORTED) continue;
      if (transient_accept_error(err)) {
        accept_backoff(err);
        continue;
      }
      return std::unexpected(NetError::os(err));
    }
    kovra::UniqueFd socket(fd);
    auto peer = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    std::string peer_text = peer ? peer->to_string() : std::string("?");
    std::shared_ptr<ConnSlots::Slot> slot = slots.admit(peer_text, stop);
    if (!slot) continue;  // refused: the socket closes here
    auto spawned = tasks.spawn("kovra-stor-repair", [s = std::move(socket), dir = store_dir, slot, peer_text,
                                                     within = limits.request_within,
                                                     registry](std::stop_token) mutable {
      auto r = repair_conn(std::move(s), dir, slot->stop_token(), within, [&] { slot->spoke(); }, registry);
      if (!r)
        kovra::tracing::debug(kTarget, "repair connection ended", {{"peer", peer_text}, {"error", r.error().message()}});
    });
    if (!spawned) {
      // The task was never started: its socket is closed already.
      if (spawned.error().kind() == kovra::sync::TaskError::Stopping) return {};
      kovra::tracing::warn(kTarget, "could not start a repair connection thread; backing off",
                           {{"error", spawned.error().message()}});
      accept_backoff(EAGAIN);
    }
  }
}

NetResult<RepairConn> RepairConn::connect(const SocketAddr& addr, RepairLimits limits) {
  return connect(addr, limits, std::nullopt);
}

NetResult<RepairConn> RepairConn::connect(const SocketAddr& addr, RepairLimits limits,
                                          const std::optional<SocketAddr>& source, std::stop_token stop) {
  auto fd = connect_tcp(addr, ConnectOptions{.limit = limits.connect, .source = source, .stop = std::move(stop)});
  if (!fd) return std::unexpected(fd.error());
  set_nodelay(fd->get());
  set_io_timeouts(fd->get(), limits.io);
  return RepairConn(std::move(*fd), limits.io);
}

template <typename Reply>
NetResult<Reply> RepairConn::exchange(const Message& request) {
  if (auto w = write_msg(fd_.get(), request); !w) return std::unexpected(w.error());
  // A peer that sends its reply a few bytes at a time must not hold this connection (and the
  // chunk's turn a repair holds meanwhile) longer than a silent one would.
  auto got = reply_limit_.count() > 0 ? read_msg(fd_.get(), buffer_, std::chrono::steady_clock::now() + reply_limit_)
                                      : read_msg(fd_.get(), buffer_);
  if (!got && got.error().kind() == NetErrorKind::TimedOut)
    return std::unexpected(NetError::timed_out(
        fmt::format("the repair peer's reply was not whole within {} ms", reply_limit_.count())));
  if (!got) return std::unexpected(got.error());
  if (std::holds_alternative<EndOfStream>(*got))
    return std::unexpected(NetError::peer("repair source closed without a reply"));
  Message& m = std::get<Message>(*got);
  auto* reply = m.get_if<Reply>();
  if (!reply) return std::unexpected(NetError::peer(fmt::format("unexpected repair reply: {}", m.debug_string())));
  return std::move(*reply);
}

NetResult<kovra::stor::ExtentImage> RepairConn::pull(const kovra::ChunkId& chunk, uint32_t extent,
                                                     std::optional<uint64_t>* data_since) {
  auto reply = exchange<RepairReadResponse>(RepairReadRequest{chunk.uuid(), extent});
  if (!reply) return std::unexpected(reply.error());
  if (data_since) *data_since = reply->data_since.value;
  return response_to_image(*reply);
}

NetResult<bool> RepairConn::holds_data(const kovra::ChunkId& chunk) {
  // The answer of a node that has no such chunk (answer_repair_read).
  const WireError absent = WireError::bad_request(
      fmt::format("open: {}", kovra::stor::StorError::chunk_not_found(chunk).message()));
  for (uint32_t extent = 0; extent < kExtentCount; ++extent) {
    auto reply = exchange<RepairReadResponse>(RepairReadRequest{chunk.uuid(), extent});
    if (!reply) return std::unexpected(reply.error());
    if (!reply->result) {
      if (extent == 0 && reply->result.error() == absent) return false;
      return std::unexpected(
          NetError::peer(fmt::format("repair source error: {}", reply->result.error().to_string())));
    }
    if (!reply->blocks.empty()) return true;
  }
  return false;
}

NetResult<std::optional<RepairConn::Versions>> RepairConn::versions(const kovra::ChunkId& chunk,
                                                                   const std::optional<kovra::Uuid>& checkpoint) {
  // The answer of a node that has no such chunk (answer_repair_versions).
  const WireError absent = WireError::bad_request(
      fmt::format("open: {}", kovra::stor::StorError::chunk_not_found(chunk).message()));
  // A node of an older version does not know the request and closes the connection.
  auto reply = exchange<RepairVersionsResponse>(RepairVersionsRequest{chunk.uuid(), checkpoint});
  if (!reply) return std::unexpected(reply.error());
  if (!reply->result) {
    if (reply->result.error() == absent) return std::nullopt;
    return std::unexpected(NetError::peer(fmt::format("repair source error: {}", reply->result.error().to_string())));
  }
  if (reply->gens.size() != reply->flushes.size()) {
    return std::unexpected(NetError::peer(fmt::format("malformed versions reply: {} generations, {} flush numbers",
                                                      reply->gens.size(), reply->flushes.size())));
  }
  Versions out;
  out.extents.resize(reply->gens.size());
  for (size_t i = 0; i < out.extents.size(); ++i) out.extents[i] = {reply->gens[i], reply->flushes[i]};
  out.copy_flush = reply->copy_flush;
  return out;
}

NetResult<RepairConn::CopyAnswer> RepairConn::ask_copy(const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint,
                                                       const std::optional<TakeId>& drop) {
  // A node of an older version does not know the request and closes the connection without a
  // reply.
  auto reply = exchange<CheckpointDropIfTakeAck>(CheckpointDropIfTake{chunk.uuid(), checkpoint, drop});
  if (!reply) return std::unexpected(reply.error());
  if (!reply->result) return CopyAnswer{.refused = reply->result.error().to_string()};
  return CopyAnswer{.copy = reply->copy};
}

void RepairConn::interrupt() const { ::shutdown(fd_.get(), SHUT_RDWR); }

NetResult<kovra::stor::ExtentImage> pull_extent(const SocketAddr& addr, const kovra::ChunkId& chunk, uint32_t extent,
                                              RepairLimits limits, std::optional<uint64_t>* data_since) {
  auto conn = RepairConn::connect(addr, limits);
  if (!conn) return std::unexpected(conn.error());
  return conn->pull(chunk, extent, data_since);
}

}  // namespace kovra::stor_node
