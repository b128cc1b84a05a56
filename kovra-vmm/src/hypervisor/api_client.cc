/*
 * Sends PUT requests to the cloud-hypervisor API over its Unix socket and builds the device ids
 * used for disks. Requests without a body are written by hand on a connected descriptor and
 * succeed as soon as a final response head arrives, whatever its status. JSON requests go through
 * libcurl, whose callbacks fill an Exchange; they need a 2xx status, and otherwise the error body
 * goes into the message. Both ways stop at the response head when the body is not needed, so a
 * server that keeps the connection open does not hold up the caller.
 */
#include "kovra/vmm/hypervisor/api_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "kovra/vmm/common/utf8.h"
#include "kovra/vmm/hypervisor/unix_socket.h"

namespace kovra::vmm {
namespace {

// Error responses are read up to this size; the rest is not needed for the message.
constexpr size_t kMaxErrorBody = 64 * 1024;

// libcurl's global state has to be set up before the first handle is created, and call_once keeps
// concurrent first requests from doing it twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by the two curl callbacks and put(). The callbacks receive its address, so it has
// to stay in place until the transfer ends.
struct Exchange {
  bool read_error_body = false;  // keep reading after a non-2xx head
  long status = 0;               // status of the final (non-1xx) response
  bool head_done = false;
  bool stopped_after_head = false;
  std::string body;
};

// curl passes one header line per call, including the status line of each interim response. A new
// status line overwrites the old status, and the blank line that closes a 1xx head is ignored, so
// only the final response sets head_done.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 204 No Content" gives 204. A
    // line without a space gives 0.
    ex->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if ((line == "\r\n" || line == "\n") && ex->status >= 200) {
    ex->head_done = true;
    bool success = ex->status >= 200 && ex->status <= 299;
    if (success || !ex->read_error_body) {
      // The head is all we need: end the exchange here rather than wait for a body.
      ex->stopped_after_head = true;
      // Returning fewer bytes than were offered makes curl abort the transfer with an error.
      // stopped_after_head tells put() that the abort was intended.
      return 0;
    }
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // With 65,000 bytes stored, a chunk of 2,000 adds only the 536 that fit under 65,536. The full
  // length is still returned, because a shorter one would abort the transfer.
  if (ex->body.size() < kMaxErrorBody) ex->body.append(data, std::min(len, kMaxErrorBody - ex->body.size()));
  return len;
}

// Performs one exchange and returns it for any final status; an error means that no complete final
// head arrived. A null json_body sends an empty body and skips reading error bodies.
Result<Exchange, HypervisorErrorKind> put(const std::filesystem::path& socket, std::string_view api_path,
                                          const std::string* json_body, std::chrono::milliseconds limit) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(HypervisorErrorKind::Api, "cannot create an HTTP client");
  Exchange ex;
  ex.read_error_body = json_body != nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url = fmt::format("http://localhost{}", api_path);
  // curl takes a timeout of 0 as a request for its default, which for the whole transfer means no
  // limit, so the value is kept at 1 ms or more.
  long ms = std::max<long>(1, static_cast<long>(limit.count()));

  curl_slist* headers = nullptr;
  // A header name with nothing after the colon removes that header. Without this, curl may
  // announce a larger body with "Expect: 100-continue" and pause for the server's consent.
  headers = curl_slist_append(headers, "Expect:");
  // Supplying post fields makes curl add a form content type; this line replaces it with JSON, or
  // removes it when there is no body.
  headers = curl_slist_append(headers, json_body ? "Content-Type: application/json" : "Content-Type:");
  // curl keeps only a pointer to the list, so the guard must live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  // The body is not copied by curl, so json_body must stay unchanged until the transfer returns.
  // The size is set separately, so curl need not look for a terminating zero.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body ? json_body->data() : "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body ? json_body->size() : 0));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  // The deliberate abort in on_header makes rc an error even though the response is complete as
  // far as the caller is concerned, so the flag is tested as well.
  if (rc == CURLE_OK || ex.stopped_after_head) return ex;
  if (ex.head_done) {
    // The head arrived but the error body could not be read: it counts as empty.
    ex.body.clear();
    return ex;
  }
  return fail(HypervisorErrorKind::Api,
              fmt::format("cloud-hypervisor API request {} on {} failed: {}", api_path, socket.string(),
                          errbuf[0] ? errbuf : curl_easy_strerror(rc)));
}

}  // namespace

// The views point at string literals and stay valid for the life of the program. An unlisted code
// such as 599 gets the fallback text.
std::string_view http_reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
  }
  return "<unknown status code>";
}

Result<void, HypervisorErrorKind> ch_put_empty(const std::filesystem::path& socket, std::string_view api_path,
                                               std::chrono::milliseconds limit) {
  // The limit starts to count in ch_put_empty_on, once the connection exists.
  UniqueFd conn = connect_unix(socket);
  if (!conn) {
    return fail(HypervisorErrorKind::Api, fmt::format("cloud-hypervisor API request {} on {} failed: {}", api_path,
                                                      socket.string(), errno_text(errno)));
  }
  return ch_put_empty_on(std::move(conn), api_path, limit);
}

// Takes ownership of the connection, which is used for this one request. A single deadline covers
// both sending and receiving.
Result<void, HypervisorErrorKind> ch_put_empty_on(UniqueFd conn, std::string_view api_path,
                                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto failed = [&](std::string_view why) {
    return fail(HypervisorErrorKind::Api, fmt::format("cloud-hypervisor API request {} failed: {}", api_path, why));
  };
  // Waits until the connection is ready for `events` or the deadline passes.
  auto ready = [&](short events) {
    for (;;) {
      // Rounding up keeps a remainder of 0.3 ms as a 1 ms wait; rounding down would report a
      // timeout too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{conn.get(), events, 0};
      // The cap keeps the value within int. With 2,500 ms left and no activity, the loop polls for
      // about 1,000, 1,000 and 500 ms, working out the remainder afresh each time.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      // Hang-ups and socket errors also count as ready; the send or receive that follows then
      // reports them.
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  };
  if (!conn) return failed("not connected");
  const std::string request = fmt::format("PUT {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", api_path);
  std::string_view left = request;
  while (!left.empty()) {
    if (!ready(POLLOUT)) return failed("timed out sending the request");
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
    // the process, and MSG_DONTWAIT keeps the call from blocking past the deadline.
    ssize_t n = ::send(conn.get(), left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return failed(errno_text(errno));
    left.remove_prefix(static_cast<size_t>(n));
  }
  // Any final response head will do; interim (1xx) heads are skipped.
  std::string got;
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (!got.starts_with("HTTP/")) return failed("malformed response");
      size_t sp = got.find(' ');
      // After "HTTP/1.1 100 Continue" the digit is 1, so that head is erased and the search
      // resumes on whatever was received behind it, without waiting for more data first.
      if (sp != std::string::npos && sp + 1 < got.size() && got[sp + 1] == '1') {
        got.erase(0, end + 4);
        continue;
      }
      return {};
    }
    // The check runs before each receive, so the buffer can reach at most 65,536 + 4,096 bytes.
    if (got.size() > kMaxErrorBody) return failed("response head too large");
    if (!ready(POLLIN)) return failed("timed out waiting for the response");
    char buf[4096];
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return failed(errno_text(errno));
    if (n == 0) return failed("connection closed before the response");
    got.append(buf, static_cast<size_t>(n));
  }
}

Result<void, HypervisorErrorKind> ch_put_json(const std::filesystem::path& socket, std::string_view api_path,
                                              const nlohmann::json& body, std::chrono::milliseconds limit) {
  std::string text;
  // dump() throws when a string in the body is not valid UTF-8; catching it here turns that into
  // an ordinary error result.
  try {
    // nlohmann keeps object members in a std::map: written in ascending byte order of the keys.
    text = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(HypervisorErrorKind::Api, fmt::format("cannot serialise the request body: {}", e.what()));
  }
  auto ex = put(socket, api_path, &text, limit);
  if (!ex) return std::unexpected(ex.error());
  if (ex->status >= 200 && ex->status <= 299) return {};
  // The body may hold arbitrary bytes, or be cut in the middle of a character by the size cap, so
  // it is repaired before it enters the message.
  return fail(HypervisorErrorKind::Api, fmt::format("cloud-hypervisor {} failed ({:03} {}): {}", api_path, ex->status,
                                                    http_reason_phrase(ex->status), utf8_lossy(ex->body)));
}

// Builds the id from the file name alone: "vhost-user:/data/my-disk.v2.raw" loses the prefix, the
// directory and the last extension, leaving "my-disk.v2", and ends as "disk_mydiskv2".
std::string ch_device_id(std::string_view disk_path) {
  constexpr std::string_view kVhost = "vhost-user:";
  if (disk_path.size() >= kVhost.size() && disk_path.starts_with(kVhost)) disk_path.remove_prefix(kVhost.size());

  // The last component, ignoring trailing slashes and "." components; ".." or the root has none.
  std::optional<std::string_view> name;
  std::string_view rest = disk_path;
  // Walks the components from the right: "/a/b/./" skips an empty one and ".", then settles on
  // "b". A ".." stops the walk with no name, which leads to "disk_disk".
  while (!rest.empty()) {
    size_t slash = rest.rfind('/');
    std::string_view comp = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    if (comp.empty() || comp == ".") continue;
    if (comp != "..") name = comp;
    break;
  }

  std::string_view stem = "disk";
  if (name) {
    size_t dot = name->rfind('.');
    // A leading dot does not start an extension, so ".raw" keeps its whole name and becomes
    // "disk_raw".
    stem = (dot == std::string_view::npos || dot == 0) ? *name : name->substr(0, dot);
  }
  std::string kept;
  for (char c : stem) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') kept.push_back(c);
  }
  // A stem such as "---" has no permitted character left, so the id becomes "disk_x".
  if (kept.empty()) kept = "x";
  kept.insert(0, "disk_");
  return kept;
}

}  // namespace kovra::vmm
