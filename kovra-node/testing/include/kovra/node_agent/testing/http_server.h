// A small HTTP/1.1 server on the IPv4 loopback for tests that download: each path has
// an answer (a status, a body from memory or generated, a Location header,
// or a body cut short); unknown paths answer 404. One connection at a time, closed after each
// answer. Requests are counted per path.
//
// Threading: the accept loop is a task of the server's own group, stopped and joined by
// the destructor; routes may be changed from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra::node_agent::testing {

struct HttpAnswer {
  int status = 200;
  std::string body;                                // sent unless `zeros` is set
  std::optional<uint64_t> zeros;                   // a body of this many zero bytes, generated
  std::optional<std::string> location;             // a Location header (redirects)
  std::optional<uint64_t> cut_after;               // close after this many body bytes
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;
  void route(const std::string& path, HttpAnswer answer);
  int requests(const std::string& path) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kovra::node_agent::testing
