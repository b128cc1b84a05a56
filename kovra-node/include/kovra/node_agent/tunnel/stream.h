// A connected byte stream to the control plane: a TCP socket, plain or under TLS, driven
// non-blocking by the tunnel's pump. Also the OpenSSL error text helper the tunnel uses.
//
// Threading: a Stream is used by one thread at a time (the pump's).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "kovra/base/unique_fd.h"

namespace kovra::node_agent {

class Stream {
 public:
  enum class Io {
    Ok,         // `n` bytes moved
    WantRead,   // retry once the socket is readable
    WantWrite,  // retry once the socket is writable
    Closed,     // the peer ended the stream in order
    Failed,     // see error()
  };
  struct Result {
    Io io;
    size_t n = 0;
  };

  virtual ~Stream() = default;
  virtual Result read(char* buf, size_t len) = 0;
  virtual Result write(const char* buf, size_t len) = 0;
  // Bytes that can be read without the socket becoming readable (TLS records already
  // decrypted into the library's buffer).
  virtual bool buffered() const { return false; }
  // Ends the stream in order (TLS close_notify, then the socket's write side).
  virtual void close_write() = 0;
  virtual std::string error() const = 0;
  // The socket; owned by the stream.
  virtual int fd() const = 0;
  // The TLS connection, if any (for the handshake log).
  virtual const SSL* ssl() const { return nullptr; }
};

// `socket` must be non-blocking.
std::unique_ptr<Stream> plain_stream(kovra::UniqueFd socket);
// An established TLS connection over `socket` (non-blocking); takes ownership of both.
std::unique_ptr<Stream> tls_stream(kovra::UniqueFd socket, SSL* ssl);

// Attaches the socket `fd` to `ssl` through a BIO whose sends carry MSG_NOSIGNAL, so
// that a peer gone mid-write gives EPIPE rather than a SIGPIPE killing the process (the
// library's own socket BIO uses write()). The socket stays the caller's.
bool attach_socket(SSL* ssl, int fd);

// The text of OpenSSL's queued errors (the earliest reason first, causes after ": "),
// clearing the queue; `fallback` when nothing is queued.
std::string openssl_error_text(const std::string& fallback = "unknown TLS error");

// Owning handles for OpenSSL objects.
struct SslDeleter {
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslDeleter>;
using X509Ptr = std::unique_ptr<X509, SslDeleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, SslDeleter>;
using BioPtr = std::unique_ptr<BIO, SslDeleter>;

}  // namespace kovra::node_agent
