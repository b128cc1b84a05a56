// BlobClient: one blocking connection to a blob protocol server. Each call sends one
// request and reads its answer; an Err answer becomes a Server error, a Fenced answer
// a Fenced error, an answer of the wrong kind UnexpectedResponse, and blob bytes that
// do not match their CRC-32C a CrcMismatch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kovra/base/unique_fd.h"
#include "kovra/obj_wire/wire.h"

namespace kovra::obj_wire {

class BlobClient {
 public:
  // Connects to "host:port" (every resolved address tried in turn).
  static WireResult<BlobClient> connect(std::string_view address);
  explicit BlobClient(UniqueFd socket) : socket_(std::move(socket)) {}

  WireResult<uint32_t> put(uint32_t pg, const Uuid& blob, std::span<const uint8_t> data, uint64_t epoch);
  WireResult<std::optional<std::vector<uint8_t>>> get(uint32_t pg, const Uuid& blob);
  WireResult<bool> remove(uint32_t pg, const Uuid& blob, uint64_t epoch);
  WireResult<std::optional<BlobStat>> stat(uint32_t pg, const Uuid& blob);
  WireResult<std::vector<BlobEntry>> list(uint32_t pg);
  WireResult<uint64_t> fence(uint32_t pg, uint64_t epoch);

  // Sends one request and returns whatever the server answered.
  WireResult<Resp> call(const Req& req);

  int socket() const { return socket_.get(); }

 private:
  WireResult<Resp> send_and_receive(const Frame& frame);

  UniqueFd socket_;
};

}  // namespace kovra::obj_wire
