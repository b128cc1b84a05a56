/*
 * Talks to storage nodes over sockets driven by a shared VolumeRing: it connects, greets each node
 * with Hello, opens chunks and sends requests. A message is encoded and queued under its
 * connection index, and its reply comes back through a pending object the caller waits on or
 * through a callback. Transport failures, refused requests and replies of the wrong type all
 * become a ClientError. A client is handed out only once its greeting was acknowledged.
 */
#include "kovra/stor_agent/data/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stop_token>

#include <fmt/format.h>

#include "kovra/base/error.h"
#include "kovra/base/unique_fd.h"

namespace kovra::stor_agent {

using kovra::stor_wire::Message;
using kovra::stor_wire::SocketAddr;
using kovra::stor_wire::WireError;

ClientError ClientError::from_frame(kovra::stor_wire::FrameError e) {
  ClientError c;
  c.kind = ClientErrorKind::Frame;
  c.frame = std::move(e);
  return c;
}
ClientError ClientError::from_io(RingError e) {
  ClientError c;
  c.kind = ClientErrorKind::Io;
  c.io = std::move(e);
  return c;
}
ClientError ClientError::version_mismatch(uint32_t version) {
  ClientError c;
  c.kind = ClientErrorKind::VersionMismatch;
  c.version = version;
  return c;
}
ClientError ClientError::from_wire(WireError e) {
  ClientError c;
  // Fenced and DepGated get kinds of their own because callers treat them differently from a
  // faulty replica: a fence ends the operation, and a gated replica is not marked for repair. The
  // rest become Downstairs, with the wire error kept so that a caller can still tell corruption
  // apart.
  switch (e.kind) {
    case WireError::Kind::Fenced: c.kind = ClientErrorKind::Fenced; break;
    case WireError::Kind::DepGated:
      c.kind = ClientErrorKind::DepGated;
      c.job = e.job;
      break;
    default: c.kind = ClientErrorKind::Downstairs; break;
  }
  c.wire = std::move(e);
  return c;
}
ClientError ClientError::unexpected(Message reply) {
  ClientError c;
  c.kind = ClientErrorKind::Unexpected;
  // Behind a shared pointer, so copying the error does not copy the whole message.
  c.reply = std::make_shared<const Message>(std::move(reply));
  return c;
}

std::string ClientError::to_string() const {
  // Each payload is tested before use, so an error whose kind was set without its payload still
  // prints, with nothing after the prefix.
  switch (kind) {
    case ClientErrorKind::Frame: return fmt::format("frame: {}", frame ? frame->message() : "");
    case ClientErrorKind::Io: return fmt::format("io: {}", io ? io->text : "");
    case ClientErrorKind::Closed: return "connection closed by the downstairs";
    case ClientErrorKind::VersionMismatch:
      return fmt::format("downstairs speaks wire version {}, we speak {}", version, kovra::stor_wire::kProtocolVersion);
    case ClientErrorKind::Fenced: return fmt::format("fenced: {}", wire ? wire->to_string() : "");
    case ClientErrorKind::DepGated: return fmt::format("dep-gated: replica has not applied job {}", job.value);
    case ClientErrorKind::Downstairs: return fmt::format("downstairs error: {}", wire ? wire->to_string() : "");
    case ClientErrorKind::Unexpected:
      return fmt::format("unexpected message from downstairs: {}", reply ? reply->debug_string() : "");
  }
  return "unknown client error";
}

// Succeeds only for a FlushAck without an error. A refusal inside the ack is classified by
// from_wire, while any other message type is Unexpected, so the two stay distinguishable. The
// store uses it for stamps as well as flushes.
ClientResult<void> flush_ack(ClientResult<Message> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto* ack = reply->get_if<kovra::stor_wire::FlushAck>()) {
    if (ack->result) return {};
    return std::unexpected(ClientError::from_wire(ack->result.error()));
  }
  return std::unexpected(ClientError::unexpected(std::move(*reply)));
}

namespace {

// Connects with a timeout; the socket is left blocking (the ring drives it through io_uring). Ends
// early, as timed out, once `stop` is raised (the owner of the rings stops: a host that drops the
// handshake does not hold a stop for the whole timeout).
std::expected<int, RingError> connect_with_timeout(const SocketAddr& addr, int timeout_ms, const std::stop_token& stop) {
  sockaddr_storage ss{};
  socklen_t len = addr.to_sockaddr(ss);
  // Non-blocking from the start, so that connect returns at once and the wait for it can be
  // bounded by poll.
  kovra::UniqueFd fd(::socket(addr.domain(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(RingError::from_errno(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(RingError::from_errno(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    // In slices, so that a stop is seen within one.
    constexpr int kSliceMs = 100;
    // The deadline is fixed once, on a clock that does not jump, so slices do not add up to more
    // than the timeout. With 250 ms left, the waits are at most 100, 100 and 50 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int rc = 0;
    while (!stop.stop_requested()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kSliceMs)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc != 0) break;
    }
    // Zero means the last poll, if there was one, saw nothing: the time ran out or a stop was
    // raised. A stop raised before the first poll leaves the initial 0.
    if (rc == 0) return std::unexpected(RingError{RingErrorKind::TimedOut, ETIMEDOUT, "connection timed out"});
    // A refused connection also makes the socket writable, so poll alone does not prove success;
    // SO_ERROR holds the outcome of the connect.
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) return std::unexpected(RingError::from_errno(err));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // From here the caller owns the descriptor and must close it or pass it on; on the error returns
  // above, fd closes it.
  return fd.release();
}

// The counterpart of flush_ack for both kinds of write, since WriteUnwritten is answered by a
// WriteAck too.
ClientResult<void> write_ack(ClientResult<Message> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (auto* ack = reply->get_if<kovra::stor_wire::WriteAck>()) {
    if (ack->result) return {};
    return std::unexpected(ClientError::from_wire(ack->result.error()));
  }
  return std::unexpected(ClientError::unexpected(std::move(*reply)));
}

// Only a transport failure is an error here. A refusal that the node put into its reply still
// counts as a reply, and is found by whoever reads the message.
ClientResult<Message> await(PendingReply& pending) {
  auto r = pending.wait();
  if (!r) return std::unexpected(ClientError::from_io(std::move(r.error())));
  return std::move(*r);
}

}  // namespace

ClientResult<void> PendingWrite::wait() { return write_ack(await(reply_)); }
// Unlike a write's, a flush's reply is handed back unread: the caller must pass it through
// flush_ack to learn whether the flush succeeded.
ClientResult<Message> PendingFlush::wait() { return await(reply_); }

// A returned PendingReply says only that the message was encoded and handed to the ring; a failure
// of the connection shows when the reply is waited for.
ClientResult<PendingReply> DownstairsClient::submit(const Message& message) {
  auto encoded = kovra::stor_wire::framing::encode(message);
  if (!encoded) return std::unexpected(ClientError::from_frame(std::move(encoded.error())));
  // The data tail goes out from where it lies.
  return ring_->submit(conn_, std::move(*encoded), RequestLabel::of(message));
}

// Success means queued, and the outcome comes through on_reply. On an error return on_reply is
// dropped without being called, so a caller that counts replies must take that one back. It should
// count before calling, as the reply may be taken on another thread before this returns.
ClientResult<void> DownstairsClient::submit_to(const Message& message,
                                              std::move_only_function<void(RingReply)> on_reply) {
  // The sink is built only once encoding has worked, so a caller's callback never sees an
  // encoding failure.
  auto encoded = kovra::stor_wire::framing::encode(message);
  if (!encoded) return std::unexpected(ClientError::from_frame(std::move(encoded.error())));
  ring_->submit(conn_, std::move(*encoded), ReplySink(std::move(on_reply)), RequestLabel::of(message));
  return {};
}

namespace {
// Does for callbacks what await does for pending replies.
ClientResult<Message> as_client_reply(RingReply reply) {
  if (!reply) return std::unexpected(ClientError::from_io(std::move(reply.error())));
  return std::move(*reply);
}
}  // namespace

// The ack is read before done runs, so done gets a plain success or error and need not know the
// reply's type.
ClientResult<void> DownstairsClient::submit_write(kovra::stor_wire::Write write, WriteDone done) {
  return submit_to(std::move(write), [done = std::move(done)](RingReply r) mutable {
    done(write_ack(as_client_reply(std::move(r))));
  });
}

ClientResult<void> DownstairsClient::submit_write_unwritten(kovra::stor_wire::WriteUnwritten write, WriteDone done) {
  return submit_to(std::move(write), [done = std::move(done)](RingReply r) mutable {
    done(write_ack(as_client_reply(std::move(r))));
  });
}

ClientResult<void> DownstairsClient::submit_flush(kovra::stor_wire::Flush flush, ReplyDone done) {
  // A limit belongs to the stamps of an activation, which go through the general submit; clearing
  // it keeps an ordinary flush from carrying one that the caller left set.
  flush.extent_limit = std::nullopt;
  return submit_to(std::move(flush),
                   [done = std::move(done)](RingReply r) mutable { done(as_client_reply(std::move(r))); });
}

// The reply is passed on as it came: done must itself look for an error inside the message, as the
// store does with read and flush acks.
ClientResult<void> DownstairsClient::submit(const Message& message, ReplyDone done) {
  return submit_to(message, [done = std::move(done)](RingReply r) mutable { done(as_client_reply(std::move(r))); });
}

// Blocks the calling thread until the reply is there or the ring reports a failure.
ClientResult<Message> DownstairsClient::request(const Message& message) {
  auto pending = submit(message);
  if (!pending) return std::unexpected(pending.error());
  return await(*pending);
}

// Separate from finish_hello so that many nodes can be greeted before the first answer is awaited,
// as connect_set_partial does.
ClientResult<PendingReply> DownstairsClient::submit_hello() {
  return submit(kovra::stor_wire::Hello{kovra::stor_wire::kProtocolVersion, agent_id_, kovra::Uuid::v4()});
}

ClientResult<void> DownstairsClient::finish_hello(PendingReply& pending) {
  auto reply = await(pending);
  if (!reply) return std::unexpected(reply.error());
  if (auto* ack = reply->get_if<kovra::stor_wire::HelloAck>()) {
    // Kept for activation, which marks a replica for repair instead of levelling it when its node
    // announced no repair address.
    repair_addr_ = ack->repair_addr;
    return {};
  }
  if (auto* mismatch = reply->get_if<kovra::stor_wire::VersionMismatch>()) {
    // The version kept is the one the node expects; to_string prints it beside our own.
    return std::unexpected(ClientError::version_mismatch(mismatch->expected));
  }
  return std::unexpected(ClientError::unexpected(std::move(*reply)));
}

ClientResult<void> DownstairsClient::hello() {
  auto pending = submit_hello();
  if (!pending) return std::unexpected(pending.error());
  return finish_hello(*pending);
}

ClientResult<OpenedChunk> DownstairsClient::open_chunk(const kovra::Uuid& volume_id, uint32_t chunk_idx,
                                                       uint64_t generation, uint64_t epoch, bool read_only) {
  // A fresh number for each open, by which the reply is matched to the request.
  uint64_t req = req_counter_->fetch_add(1);
  kovra::stor_wire::OpenChunk open;
  open.req = req;
  open.volume_id = volume_id;
  open.chunk_idx = chunk_idx;
  open.generation = generation;
  open.epoch = epoch;
  open.encrypted = false;
  open.read_only = read_only;
  auto reply = request(open);
  if (!reply) return std::unexpected(reply.error());
  // A ChunkOpened with another request number answers a different open, and its session must not
  // be used; it falls through to Unexpected.
  if (auto* opened = reply->get_if<kovra::stor_wire::ChunkOpened>(); opened && opened->req == req) {
    return OpenedChunk{opened->session, opened->geom};
  }
  // The kind matters to the store: a fence ends the opening of the whole chunk, where any other
  // error only marks this replica and goes on to the next.
  if (auto* fenced = reply->get_if<kovra::stor_wire::ChunkFenced>()) {
    ClientError e = ClientError::from_wire(fenced->error);
    e.kind = ClientErrorKind::Fenced;  // any error of a ChunkFenced reply counts as fencing
    return std::unexpected(std::move(e));
  }
  return std::unexpected(ClientError::unexpected(std::move(*reply)));
}

ClientResult<ExtentVersionLists> DownstairsClient::extent_versions(kovra::stor_wire::SessionId session,
                                                                   bool none_holds) {
  kovra::stor_wire::ExtentVersionsPlease please{session};
  if (none_holds) please.none_holds.value = true;
  auto reply = request(please);
  if (!reply) return std::unexpected(reply.error());
  if (auto* v = reply->get_if<kovra::stor_wire::ExtentVersions>()) {
    // A reply with fewer flush numbers than generations cannot describe its extents.
    if (v->flushes.size() < v->gens.size()) return std::unexpected(ClientError::unexpected(std::move(*reply)));
    // The value of lost is passed on only for a replica that lacks its copy. Fingerprints are not
    // checked for length, so a reader must allow for a list shorter than gens; the store takes a
    // missing one as 0.
    return ExtentVersionLists{v->gens,         v->flushes,         v->fingerprints,      v->lacks.value,
                              v->member_since.value, v->data_since.value, v->shown_since.value,
                              v->lacks.value ? v->lost.value : std::nullopt};
  }
  // Going through from_wire keeps a fence recognisable, which the store's existence check needs in
  // order to stop instead of marking the replica.
  if (auto* report = reply->get_if<kovra::stor_wire::ErrorReport>()) {
    return std::unexpected(ClientError::from_wire(report->error));
  }
  return std::unexpected(ClientError::unexpected(std::move(*reply)));
}

namespace {
// Write and WriteUnwritten carry the same fields.
template <typename W>
W write_request(kovra::stor_wire::SessionId session, kovra::stor_wire::JobId job,
                std::vector<kovra::stor_wire::JobId> deps, uint64_t start_block,
                std::vector<kovra::stor_wire::BlockCtx> ctxs, kovra::stor_wire::Bytes data) {
  W w;
  w.session = session;
  w.job = job;
  w.deps = std::move(deps);
  w.start_block = start_block;
  w.ctxs = std::move(ctxs);
  w.data = std::move(data);
  return w;
}
}  // namespace

// The waiting form of a write: the reply is read by PendingWrite::wait. The deps name jobs the
// replica must have applied first; one that has not answers with a DepGated error naming the job.
ClientResult<PendingWrite> DownstairsClient::submit_write(kovra::stor_wire::SessionId session,
                                                          kovra::stor_wire::JobId job,
                                                          std::vector<kovra::stor_wire::JobId> deps,
                                                          uint64_t start_block,
                                                          std::vector<kovra::stor_wire::BlockCtx> ctxs,
                                                          kovra::stor_wire::Bytes data) {
  auto pending = submit(write_request<kovra::stor_wire::Write>(session, job, std::move(deps), start_block,
                                                              std::move(ctxs), std::move(data)));
  if (!pending) return std::unexpected(pending.error());
  return PendingWrite(std::move(*pending));
}

ClientResult<PendingWrite> DownstairsClient::submit_write_unwritten(kovra::stor_wire::SessionId session,
                                                                    kovra::stor_wire::JobId job,
                                                                    std::vector<kovra::stor_wire::JobId> deps,
                                                                    uint64_t start_block,
                                                                    std::vector<kovra::stor_wire::BlockCtx> ctxs,
                                                                    kovra::stor_wire::Bytes data) {
  auto pending = submit(write_request<kovra::stor_wire::WriteUnwritten>(session, job, std::move(deps), start_block,
                                                                       std::move(ctxs), std::move(data)));
  if (!pending) return std::unexpected(pending.error());
  return PendingWrite(std::move(*pending));
}

ClientResult<PendingFlush> DownstairsClient::submit_flush(kovra::stor_wire::SessionId session,
                                                          kovra::stor_wire::JobId job,
                                                          std::vector<kovra::stor_wire::JobId> deps,
                                                          uint64_t flush_number, uint64_t generation, uint64_t epoch,
                                                          std::optional<kovra::Uuid> snapshot) {
  kovra::stor_wire::Flush f;
  f.session = session;
  f.job = job;
  f.deps = std::move(deps);
  f.flush_number = flush_number;
  f.generation = generation;
  f.epoch = epoch;
  // With an id set, the flush also takes a checkpoint under that id.
  f.snapshot = snapshot;
  // No limit, as in the callback form.
  f.extent_limit = std::nullopt;
  auto pending = submit(f);
  if (!pending) return std::unexpected(pending.error());
  return PendingFlush(std::move(*pending));
}

ClientResult<std::vector<DownstairsClient>> DownstairsClient::connect_set(const std::vector<SocketAddr>& addrs,
                                                                          const kovra::Uuid& agent_id) {
  // Plain descriptors, which nothing closes by itself until the ring takes them over; hence the
  // loop that closes them when a later address fails.
  std::vector<int> sockets;
  for (const auto& addr : addrs) {
    // The empty stop token is never raised, so only the timeout bounds this wait.
    auto fd = connect_with_timeout(addr, kConnectTimeoutMs, {});
    if (!fd) {
      for (int s : sockets) ::close(s);
      return std::unexpected(ClientError::from_io(std::move(fd.error())));
    }
    sockets.push_back(*fd);
  }
  auto ring = VolumeRing::spawn(std::move(sockets));
  std::vector<DownstairsClient> clients;
  for (size_t i = 0; i < addrs.size(); ++i) {
    // The sockets were added in the order of addrs, so position i is also the connection's index
    // in the ring.
    DownstairsClient client(ring, i, agent_id);
    // One failed greeting fails the whole set. The nodes are greeted in turn, each waited for
    // before the next, unlike in connect_set_partial.
    if (auto r = client.hello(); !r) return std::unexpected(r.error());
    clients.push_back(std::move(client));
  }
  return clients;
}

ClientResult<DownstairsClient> DownstairsClient::connect(const SocketAddr& addr, const kovra::Uuid& agent_id) {
  auto set = connect_set({addr}, agent_id);
  if (!set) return std::unexpected(set.error());
  // Guards the front() below, which is undefined on an empty vector.
  if (set->size() != 1) throw std::logic_error("connect_set returns one client per address");
  return std::move(set->front());
}

DownstairsClient::Partial DownstairsClient::connect_set_partial(const std::vector<SocketAddr>& addrs,
                                                                const kovra::Uuid& agent_id,
                                                                std::chrono::milliseconds deadline,
                                                                kovra::sync::TaskGroup& ring_owner) {
  Partial out;
  std::vector<int> sockets;
  std::vector<SocketAddr> connected;
  for (const auto& addr : addrs) {
    // Addresses are dialled one after another, so each silent one can cost a full connect timeout.
    // Once ring_owner is stopping, the remaining dials no longer wait.
    auto fd = connect_with_timeout(addr, kConnectTimeoutMs, ring_owner.stop_token());
    if (!fd) {
      out.failed.push_back(addr);
      continue;
    }
    sockets.push_back(*fd);
    // Grows in step with sockets, so that its positions match the ring's connection indexes. With
    // A, B and C given and B down, it holds A and C, and C is connection 1, not 2.
    connected.push_back(addr);
  }
  // With no connection there is nothing for a ring to drive, and failed already names each address
  // given.
  if (sockets.empty()) return out;
  std::shared_ptr<VolumeRing> ring;
  try {
    ring = VolumeRing::spawn(std::move(sockets), deadline, ring_owner);
  } catch (const std::exception&) {
    // No ring (its owner is stopping, or the system refused): nothing was greeted.
    out.failed.insert(out.failed.end(), connected.begin(), connected.end());
    return out;
  }
  // Every node is greeted at once, so a node that accepted but never answers costs one request
  // deadline, not one per node behind it.
  std::vector<DownstairsClient> clients;
  // A greeting that could not be queued is kept as an error, so that position i means the same
  // node here, in clients and in connected.
  std::vector<ClientResult<PendingReply>> greetings;
  for (size_t i = 0; i < connected.size(); ++i) {
    clients.emplace_back(ring, i, agent_id);
    greetings.push_back(clients.back().submit_hello());
  }
  for (size_t i = 0; i < connected.size(); ++i) {
    // A greeting that was not queued is never waited on, since the first test fails. The client is
    // moved out only after finish_hello has stored the repair address in it.
    if (greetings[i] && clients[i].finish_hello(*greetings[i])) {
      out.clients.emplace_back(connected[i], std::move(clients[i]));
    } else {
      out.failed.push_back(connected[i]);
    }
  }
  // Each address is now in either clients or failed, never both. The store relies on this: it
  // counts as reachable every replica that failed does not name.
  return out;
}

}  // namespace kovra::stor_agent
