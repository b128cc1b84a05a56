// Test helpers for a storage node's repair port: a socket with bounded waits and a repair
// connection made from a chosen address of this host, on which checkpoint drops are sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "kovra/base/chunk_id.h"
#include "kovra/base/unique_fd.h"
#include "kovra/base/uuid.h"
#include "kovra/stor_agent/testing/node_cluster.h"

namespace kovra::stor_node::test {

// `fd`, whose sends and receives wait at most `within`.
inline kovra::UniqueFd bounded(int fd, std::chrono::milliseconds within) {
  timeval tv{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return kovra::UniqueFd(fd);
}

inline sockaddr_in v4(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

// A repair connection made from `source` (an address of this host) to the repair port of a node;
// every answer is waited for at most `within`.
class DropSender {
 public:
  DropSender(const std::string& source, const std::string& repair_host, uint16_t repair_port,
             std::chrono::milliseconds within) {
    fd_ = bounded(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), within);
    sockaddr_in from = v4(source, 0);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
    sockaddr_in to = v4(repair_host, repair_port);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  // Has the node drop its copy, whichever take it is, as a peer whose delete came after every
  // take does: asks which take the copy is, then drops it if it is still that take. Empty when
  // the node dropped its copy (or had none), else the refusal (or what went wrong).
  std::string drop(const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint) {
    auto asked = ask(chunk, checkpoint, std::nullopt);
    if (!asked.error.empty()) return asked.error;
    if (!asked.copy) return "";
    auto dropped = ask(chunk, checkpoint, asked.copy);
    if (!dropped.error.empty()) return dropped.error;
    if (!dropped.copy) return "";
    return "the copy was taken again while it was dropped";
  }
  struct Answer {
    std::string error;  // the refusal, or what went wrong
    std::optional<kovra::stor_wire::TakeId> copy;
    uint64_t taken_us_ago_min = 0;
    std::optional<uint64_t> taken_us_ago_max;
  };
  // One CheckpointDropIfTake and its answer.
  Answer ask(const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint,
             const std::optional<kovra::stor_wire::TakeId>& drop) {
    using kovra::stor_wire::CheckpointDropIfTake;
    using kovra::stor_wire::CheckpointDropIfTakeAck;
    if (!kovra::stor_agent::testing::send_msg(fd_.get(), CheckpointDropIfTake{chunk.uuid(), checkpoint, drop})) {
      return {"not sent"};
    }
    auto reply = kovra::stor_agent::testing::recv_msg(fd_.get(), in_);
    const auto* ack = reply ? reply->template get_if<CheckpointDropIfTakeAck>() : nullptr;
    if (!ack) return {reply ? "unexpected reply " + reply->debug_string() : "no reply"};
    if (!ack->result) return {ack->result.error().to_string()};
    return {"", ack->copy, ack->taken_us_ago_min, ack->taken_us_ago_max};
  }
  // The drop of the form before takes were named by their requests (CheckpointDropIf), as an
  // older node sends it: empty when the node dropped its copy.
  std::string drop_naming_a_number(const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint, uint64_t take) {
    using kovra::stor_wire::CheckpointDropIf;
    using kovra::stor_wire::CheckpointDropIfAck;
    if (!kovra::stor_agent::testing::send_msg(fd_.get(), CheckpointDropIf{chunk.uuid(), checkpoint, take})) {
      return "not sent";
    }
    auto reply = kovra::stor_agent::testing::recv_msg(fd_.get(), in_);
    const auto* ack = reply ? reply->template get_if<CheckpointDropIfAck>() : nullptr;
    if (!ack) return reply ? "unexpected reply " + reply->debug_string() : "no reply";
    return ack->result ? "" : ack->result.error().to_string();
  }
  // The drop of the older form, which names no take: empty when the node dropped its copy.
  std::string drop_naming_no_take(const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint) {
    using kovra::stor_wire::CheckpointDrop;
    using kovra::stor_wire::CheckpointDropAck;
    if (!kovra::stor_agent::testing::send_msg(fd_.get(), CheckpointDrop{chunk.uuid(), checkpoint})) return "not sent";
    auto reply = kovra::stor_agent::testing::recv_msg(fd_.get(), in_);
    const auto* ack = reply ? reply->template get_if<CheckpointDropAck>() : nullptr;
    if (!ack) return reply ? "unexpected reply " + reply->debug_string() : "no reply";
    return ack->result ? "" : ack->result.error().to_string();
  }

 private:
  kovra::UniqueFd fd_;
  kovra::stor_wire::InputBuffer in_;
};

}  // namespace kovra::stor_node::test
