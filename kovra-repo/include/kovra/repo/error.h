// The error type of the object repository client.
//
// Every repository operation returns `RepoResult<T>`. A `RepoError` has one of
// six kinds; `message()` is the text shown to users and callers wrap it in
// their own errors. No variant ever carries credentials: texts come from the
// endpoint, the HTTP client, the store's response or the document read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace kovra::repo {

enum class RepoErrorKind {
  Config,     // the repository target cannot be used
  Transport,  // a request got no HTTP response
  Status,     // a response outside 200-299
  Protocol,   // a response or document without the expected form
  Integrity,  // content whose digest or length does not match
  Io,         // an operating-system or codec I/O error
};

// The display template of a kind, "{}" standing for its payload.
std::string_view describe(RepoErrorKind kind);

class RepoError {
 public:
  static RepoError config(std::string text) { return RepoError(RepoErrorKind::Config, std::move(text)); }
  static RepoError transport(std::string text) { return RepoError(RepoErrorKind::Transport, std::move(text)); }
  static RepoError protocol(std::string text) { return RepoError(RepoErrorKind::Protocol, std::move(text)); }
  static RepoError integrity(std::string text) { return RepoError(RepoErrorKind::Integrity, std::move(text)); }
  static RepoError status(std::string what, uint16_t status, std::string detail);
  // An I/O error; `text` defaults to the error code's own message.
  static RepoError io(std::error_code code);
  static RepoError io(std::error_code code, std::string text);

  RepoErrorKind kind() const { return kind_; }
  // The payload text: the text of Config, Transport, Protocol, Integrity and
  // Io, the detail of Status.
  const std::string& text() const { return text_; }
  // Fields of Status (empty / 0 for the other kinds).
  const std::string& what() const { return what_; }
  uint16_t status() const { return status_; }
  const std::string& detail() const { return text_; }
  // The I/O error of Io (empty for the other kinds).
  std::error_code io_error() const { return io_; }

  // The display text, e.g. "repository PUT k (10 bytes) failed: HTTP 403 AccessDenied: Access Denied".
  std::string message() const;

  friend bool operator==(const RepoError&, const RepoError&) = default;

 private:
  RepoError(RepoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  RepoErrorKind kind_;
  std::string text_;
  std::string what_;
  uint16_t status_ = 0;
  std::error_code io_;
};

template <typename T>
using RepoResult = std::expected<T, RepoError>;

}  // namespace kovra::repo
