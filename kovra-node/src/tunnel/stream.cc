/*
 * Puts a bare socket and a TLS connection behind the same Stream interface. Reads and writes
 * report an Io code, so the caller learns whether to wait for the socket to become readable or
 * writable, and the text of a hard failure is kept for error(). attach_socket gives an SSL a BIO
 * that sends with MSG_NOSIGNAL, so a vanished peer yields an error instead of SIGPIPE. tls_stream
 * does not attach anything itself: the SSL passed to it must already have its BIO.
 */
#include "kovra/node_agent/tunnel/stream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kovra/base/error.h"

namespace kovra::node_agent {
namespace {

class PlainStream final : public Stream {
 public:
  explicit PlainStream(kovra::UniqueFd fd) : fd_(std::move(fd)) {}

  Result read(char* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, len, 0);
      if (n > 0) return {Io::Ok, static_cast<size_t>(n)};
      if (n == 0) return {Io::Closed};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::WantRead};
      error_ = kovra::errno_text(errno);
      return {Io::Failed};
    }
  }

  Result write(const char* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::send(fd_.get(), buf, len, MSG_NOSIGNAL);
      // Zero counts as success here, unlike in read(), where it means the peer has finished
      // sending.
      if (n >= 0) return {Io::Ok, static_cast<size_t>(n)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::WantWrite};
      error_ = kovra::errno_text(errno);
      return {Io::Failed};
    }
  }

  void close_write() override { ::shutdown(fd_.get(), SHUT_WR); }
  std::string error() const override { return error_; }
  int fd() const override { return fd_.get(); }

 private:
  kovra::UniqueFd fd_;
  std::string error_;
};

class TlsStream final : public Stream {
 public:
  TlsStream(kovra::UniqueFd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}

  Result read(char* buf, size_t len) override {
    size_t n = 0;
    // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier
    // operation would make classify() misjudge this one.
    ERR_clear_error();
    int rc = SSL_read_ex(ssl_.get(), buf, len, &n);
    if (rc == 1) return {Io::Ok, n};
    return classify(rc);
  }

  Result write(const char* buf, size_t len) override {
    size_t n = 0;
    ERR_clear_error();
    int rc = SSL_write_ex(ssl_.get(), buf, len, &n);
    if (rc == 1) return {Io::Ok, n};
    return classify(rc);
  }

  // Bytes OpenSSL has already decrypted no longer make the socket readable, so waiting on the
  // descriptor alone would miss them.
  bool buffered() const override { return SSL_pending(ssl_.get()) > 0; }

  void close_write() override {
    // OpenSSL forbids SSL_shutdown after a fatal error; the socket's write side is still shut down
    // in that case.
    if (!failed_) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());  // sends close_notify; the peer's answer is not awaited
    }
    ::shutdown(fd_.get(), SHUT_WR);
  }

  std::string error() const override { return error_; }
  int fd() const override { return fd_.get(); }
  const SSL* ssl() const override { return ssl_.get(); }

 private:
  // Either direction can yield either want code, because a TLS read may need to write and the
  // reverse. Only fatal outcomes set failed_.
  Result classify(int rc) {
    switch (SSL_get_error(ssl_.get(), rc)) {
      case SSL_ERROR_WANT_READ: return {Io::WantRead};
      case SSL_ERROR_WANT_WRITE: return {Io::WantWrite};
      case SSL_ERROR_ZERO_RETURN: return {Io::Closed};
      case SSL_ERROR_SYSCALL: {
        // Saved before later calls can overwrite errno.
        int err = errno;
        failed_ = true;
        // An end of the socket without close_notify: the peer went away.
        if (ERR_peek_error() == 0 && err == 0) return {Io::Closed};
        error_ = ERR_peek_error() != 0 ? openssl_error_text() : kovra::errno_text(err);
        return {Io::Failed};
      }
      default:
        failed_ = true;
        error_ = openssl_error_text();
        return {Io::Failed};
    }
  }

  kovra::UniqueFd fd_;
  // Declared after fd_, so the SSL is freed while its descriptor is still open.
  SslPtr ssl_;
  bool failed_ = false;
  std::string error_;
};

int nosignal_write(BIO* b, const char* buf, int len) {
  // A retry flag left from the previous call would make a hard error look like a wait.
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int nosignal_read(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), buf, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

int nosignal_puts(BIO* b, const char* text) { return nosignal_write(b, text, static_cast<int>(std::strlen(text))); }

const BIO_METHOD* nosignal_socket_method() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kovra socket");
    BIO_meth_set_write(m, nosignal_write);
    BIO_meth_set_read(m, nosignal_read);
    BIO_meth_set_puts(m, nosignal_puts);
    // Borrowing ctrl, create and destroy from the stock socket BIO leaves only the byte transfer
    // different; BIO_get_fd in the callbacks relies on this ctrl.
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

}  // namespace

bool attach_socket(SSL* ssl, int fd) {
  BIO* bio = BIO_new(nosignal_socket_method());
  if (bio == nullptr) return false;
  // The descriptor remains the caller's to close.
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  // One BIO serves both directions, and SSL_set_bio takes over its single reference, so it is not
  // freed here.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

std::unique_ptr<Stream> plain_stream(kovra::UniqueFd socket) { return std::make_unique<PlainStream>(std::move(socket)); }

std::unique_ptr<Stream> tls_stream(kovra::UniqueFd socket, SSL* ssl) {
  return std::make_unique<TlsStream>(std::move(socket), ssl);
}

// Empties the thread's error queue, oldest entry first, joining the reasons with ": ". A reason
// already contained in the text is skipped, and the fallback is used when nothing was queued.
std::string openssl_error_text(const std::string& fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string part = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    if (text.find(part) != std::string::npos) continue;
    if (!text.empty()) text += ": ";
    text += part;
  }
  return text.empty() ? fallback : text;
}

}  // namespace kovra::node_agent
