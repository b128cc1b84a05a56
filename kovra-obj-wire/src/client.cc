/*
 * Runs blob requests over one blocking TCP connection: each call sends a single frame, reads a
 * single reply and turns the expected response variant into its return value. Replies carry no
 * request identifier and are matched by order alone, so calls on one client must not overlap. Any
 * other variant goes through refusal, and put and get also check the payload's CRC. No deadline is
 * passed to the frame functions, so a call waits as long as the socket does.
 */
#include "kovra/obj_wire/client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "frame_io.h"
#include "net.h"

namespace kovra::obj_wire {
namespace {

WireError unexpected_response() { return WireError(WireErrorKind::UnexpectedResponse); }

// Turns the answers every call shares (Err, Fenced, anything else) into errors.
WireError refusal(const Resp& resp) {
  if (auto* e = std::get_if<resp::Err>(&resp)) return server_error(e->text);
  if (auto* f = std::get_if<resp::Fenced>(&resp)) return fenced_error(f->floor);
  return unexpected_response();
}

}  // namespace

WireResult<BlobClient> BlobClient::connect(std::string_view address) {
  auto found = detail::resolve(address, false);
  if (!found) return std::unexpected(found.error());
  // A placeholder: resolve never returns an empty list, and each failed attempt below overwrites
  // it, so the caller sees the error of the last address tried.
  int last_error = ECONNREFUSED;
  for (addrinfo* ai = found->get(); ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last_error = errno;
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return BlobClient(std::move(fd));
    last_error = errno;
  }
  return std::unexpected(io_error(last_error));
}

WireResult<Resp> BlobClient::send_and_receive(const Frame& frame) {
  if (auto sent = detail::write_frame(socket_.get(), frame); !sent) return std::unexpected(sent.error());
  std::vector<uint8_t> body;
  auto got = detail::read_frame(socket_.get(), body);
  if (!got) return std::unexpected(got.error());
  if (*got == detail::ReadOutcome::EndOfStream)
    return std::unexpected(WireError(WireErrorKind::Io, "io: connection closed by the server"));
  return decode_resp(std::move(body));
}

WireResult<Resp> BlobClient::call(const Req& req) { return send_and_receive(encode_frame(req)); }

WireResult<uint32_t> BlobClient::put(uint32_t pg, const Uuid& blob, std::span<const uint8_t> data, uint64_t epoch) {
  auto resp = send_and_receive(encode_put(pg, blob, data, epoch));
  if (!resp) return std::unexpected(resp.error());
  auto* done = std::get_if<resp::Done>(&*resp);
  if (!done) return std::unexpected(refusal(*resp));
  // The expected CRC comes from the caller's own bytes, so damage on the way to the server shows
  // up here. The server has already answered Done by then, so a mismatch does not mean that
  // nothing was stored.
  uint32_t want = blob_crc(data);
  if (done->crc != want) return std::unexpected(crc_mismatch(done->crc, want));
  return done->crc;
}

WireResult<std::optional<std::vector<uint8_t>>> BlobClient::get(uint32_t pg, const Uuid& blob) {
  auto resp = call(req::Get{pg, blob});
  if (!resp) return std::unexpected(resp.error());
  // A missing blob is a successful call with an empty optional; only the remaining variants become
  // errors.
  if (std::holds_alternative<resp::NotFound>(*resp)) return std::nullopt;
  auto* b = std::get_if<resp::Blob>(&*resp);
  if (!b) return std::unexpected(refusal(*resp));
  uint32_t got = blob_crc(b->data);
  if (got != b->crc) return std::unexpected(crc_mismatch(got, b->crc));
  return std::move(b->data);
}

WireResult<bool> BlobClient::remove(uint32_t pg, const Uuid& blob, uint64_t epoch) {
  auto resp = call(req::Delete{pg, blob, epoch});
  if (!resp) return std::unexpected(resp.error());
  auto* d = std::get_if<resp::Deleted>(&*resp);
  if (!d) return std::unexpected(refusal(*resp));
  return d->existed;
}

WireResult<std::optional<BlobStat>> BlobClient::stat(uint32_t pg, const Uuid& blob) {
  auto resp = call(req::Stat{pg, blob});
  if (!resp) return std::unexpected(resp.error());
  auto* s = std::get_if<resp::Stat>(&*resp);
  if (!s) return std::unexpected(refusal(*resp));
  return s->stat;
}

WireResult<std::vector<BlobEntry>> BlobClient::list(uint32_t pg) {
  auto resp = call(req::List{pg});
  if (!resp) return std::unexpected(resp.error());
  auto* l = std::get_if<resp::List>(&*resp);
  if (!l) return std::unexpected(refusal(*resp));
  return std::move(l->entries);
}

WireResult<uint64_t> BlobClient::fence(uint32_t pg, uint64_t epoch) {
  auto resp = call(req::Fence{pg, epoch});
  if (!resp) return std::unexpected(resp.error());
  auto* e = std::get_if<resp::Epoch>(&*resp);
  if (!e) return std::unexpected(refusal(*resp));
  // The floor can be higher than the epoch asked for: fencing to 5 when the floor is 9 returns 9.
  return e->floor;
}

}  // namespace kovra::obj_wire
