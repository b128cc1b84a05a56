/*
 * Builds the errors that travel on the wire, renders them as text, and reaches a message's data
 * tail without the caller knowing the variant. Each factory fills in the fields its kind uses and
 * to_string reads those same fields, so the two must change together.
 */
#include "kovra/stor_wire/message.h"

#include <fmt/format.h>

namespace kovra::stor_wire {

WireError WireError::fenced(FenceReason reason, uint64_t generation, uint64_t epoch) {
  WireError e{Kind::Fenced};
  e.reason = reason;
  e.current_generation = generation;
  e.current_epoch = epoch;
  return e;
}

WireError WireError::corruption(std::string text) {
  WireError e{Kind::Corruption};
  e.text = std::move(text);
  return e;
}

WireError WireError::io(std::string text) {
  WireError e{Kind::Io};
  e.text = std::move(text);
  return e;
}

WireError WireError::bad_request(std::string text) {
  WireError e{Kind::BadRequest};
  e.text = std::move(text);
  return e;
}

WireError WireError::dep_gated(JobId job) {
  WireError e{Kind::DepGated};
  e.job = job;
  return e;
}

std::string WireError::to_string() const {
  switch (kind) {
    case Kind::Fenced:
      return fmt::format("fenced ({}): current generation={}, epoch={}", name_of(reason), current_generation,
                         current_epoch);
    case Kind::NotOpen: return "session not open";
    case Kind::OutOfBounds: return "block range out of bounds";
    case Kind::Corruption: return fmt::format("integrity error: {}", text);
    case Kind::Io: return fmt::format("io error: {}", text);
    case Kind::BadRequest: return fmt::format("bad request: {}", text);
    case Kind::DepGated: return fmt::format("dependency not satisfied: job {}", job.value);
  }
  return "unknown wire error";
}

void Message::set_data(Bytes buffer) {
  // The requires test is settled per alternative at compile time: a body with a data member takes
  // the buffer, and for the others it is dropped without an error.
  std::visit(
      [&](auto& body) {
        if constexpr (requires { body.data; }) body.data = std::move(buffer);
      },
      body_);
}

Bytes Message::data() const {
  // Both branches have to yield Bytes, hence the explicit return type; a variant without data
  // gives an empty one, which encode frames as no tail.
  return std::visit(
      [](const auto& body) -> Bytes {
        if constexpr (requires { body.data; }) return body.data;
        else return {};
      },
      body_);
}

}  // namespace kovra::stor_wire
