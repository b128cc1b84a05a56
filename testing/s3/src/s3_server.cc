/*
 * Runs an S3 server for tests, with credentials and one bucket ready, and cleans up after it.
 * S3TestServer::start() chooses between an in-process server held in own_ and a moto_server child
 * process held in pid_. The in-process one is given random keys as it starts; the child is
 * launched first and then asked for keys through unsigned IAM calls. Either way the bucket is
 * created last, by a signed request that needs the port and both keys. The log lies in a temporary
 * directory that is removed once the server has stopped. S3ServerTest shares one server across a
 * suite.
 */
#include "kovra/testing/ports.h"
#include "kovra/testing/s3_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace kovra::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kProgram = "moto_server";
// The three set-up calls below are the only unauthenticated requests.
constexpr const char* kNoAuthCount = "INITIAL_NO_AUTH_ACTION_COUNT=3";
// Any Authorization header scoped to "iam" routes an unsigned set-up call to IAM.
constexpr const char* kSetupAuth =
    "Authorization: AWS4-HMAC-SHA256 Credential=x/20260101/us-east-1/iam/aws4_request, SignedHeaders=host, "
    "Signature=x";

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // POSIX reads an empty PATH entry as the current directory; it is skipped here and in
    // spawn_server, so both look in the same places.
    if (dir.empty()) continue;
    if (access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

using kovra::testing::free_port;

// Whether something accepts TCP connections on the port. A bare connection is
// not an HTTP request, so it does not use up an unauthenticated call.
bool port_answers(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// libcurl takes a return value other than the size it passed as a write error and aborts the
// transfer.
size_t append(char* data, size_t size, size_t nmemb, void* user) {
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
}

// One unsigned form POST of the set-up calls.
std::expected<std::string, std::string> post_form(uint16_t port,
                                                  const std::vector<std::pair<std::string, std::string>>& form) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return std::unexpected("curl_easy_init failed");
  std::string body;
  // Only values are escaped, so names must be URL-safe already. {"Action", "CreateUser"},
  // {"UserName", "kovra"} becomes Action=CreateUser&UserName=kovra. The form must not be empty,
  // because errors quote its first value.
  for (const auto& [k, v] : form) {
    char* ev = curl_easy_escape(h, v.data(), static_cast<int>(v.size()));
    if (!body.empty()) body += '&';
    body += k + "=" + (ev ? ev : "");
    curl_free(ev);
  }
  std::string url = fmt::format("http://127.0.0.1:{}/", port);
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, kSetupAuth);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Setting the fields makes the request a POST. libcurl keeps the pointer without copying, so
  // body must live until the transfer is done.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // The transfer result is checked first, since without a response the status is just 0.
  if (rc != CURLE_OK) return std::unexpected(fmt::format("{}: {}", form.front().second, curl_easy_strerror(rc)));
  if (status != 200) return std::unexpected(fmt::format("{}: HTTP {}: {}", form.front().second, status, out));
  return out;
}

// Starts moto_server in a process group of its own (so that the terminal's Ctrl-C is not its),
// killed should the starting process die first. Everything is built before the fork.
std::expected<pid_t, std::string> spawn_server(std::vector<char*>& argv, std::vector<char*>& envp,
                                               const std::string& log_path) {
  // Between fork and exec, a child of a multithreaded process may call only async-signal-safe
  // functions, which rules out allocating. So the candidates are joined here: PATH "/usr/bin:/bin"
  // gives "/usr/bin/moto_server" and "/bin/moto_server".
  const std::vector<std::string> dirs = [] {
    std::vector<std::string> out;
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "");
    for (std::string dir; std::getline(ss, dir, ':');) {
      if (!dir.empty()) out.push_back(dir + "/" + kProgram);
    }
    return out;
  }();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(fmt::format("cannot start {}: {}", kProgram, strerror(errno)));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    // Truncated on each start, so a retry in launch() does not find the previous attempt's
    // messages.
    int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    sigset_t none;
    // A blocked signal mask and ignored signals survive execve. Resetting them lets the SIGTERM
    // from stop() reach the server.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // execve returns only on failure, so the loop moves on to the next directory. If none works,
    // the child exits with 127, which launch() notices through waitpid.
    for (const auto& exe : dirs) ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // Parent and child both set the group, so it exists whichever runs first and stop() can signal
  // it as soon as this returns.
  return pid;
}

// Which server to run: KOVRA_S3_SERVER when set, else moto_server when it is on PATH.
std::expected<bool, std::string> use_moto() {
  const char* choice = std::getenv("KOVRA_S3_SERVER");
  std::string_view c = choice ? choice : "";
  if (c == kProgram) {
    // A forced choice that cannot be met is an error, not a fallback to the own server.
    if (!on_path(kProgram)) return std::unexpected("KOVRA_S3_SERVER=moto_server, but moto_server is not on PATH");
    return true;
  }
  if (c == "own") return false;
  // An empty value counts as unset and falls through to the PATH lookup.
  if (!c.empty()) return std::unexpected(fmt::format("KOVRA_S3_SERVER={}: want moto_server or own", c));
  return on_path(kProgram);
}

// Printable random text for credentials.
std::string random_text(size_t n, std::string_view alphabet) {
  std::random_device rd;
  std::string out;
  // The alphabets passed in have 32 and 64 characters; both divide the range of a 32-bit value, so
  // the remainder favours no character.
  for (size_t i = 0; i < n; ++i) out += alphabet[rd() % alphabet.size()];
  return out;
}

}  // namespace

std::expected<std::unique_ptr<S3TestServer>, std::string> S3TestServer::start() {
  auto moto = use_moto();
  if (!moto) return std::unexpected(moto.error());
  std::unique_ptr<S3TestServer> server(new S3TestServer());
  if (!*moto) {
    if (auto r = server->start_own(); !r) return std::unexpected(r.error());
    return server;
  }
  if (auto r = server->launch(); !r) return std::unexpected(r.error());
  if (auto r = server->provision(); !r) {
    // The log is read while the server object still exists; its destructor deletes the directory
    // holding it. Early returns here also rely on that destructor to end a started process.
    return std::unexpected(fmt::format("{}\n--- moto_server log ---\n{}", r.error(), server->log()));
  }
  return server;
}

std::string_view S3TestServer::implementation() const {
  return own_ ? "the project's own S3 server (testing/s3)" : kProgram;
}

// Depends on own_, which is set only after a successful start, so start_own() spells out its path
// itself.
std::filesystem::path S3TestServer::log_path() const { return dir_ / (own_ ? "s3.log" : "moto.log"); }

std::expected<void, std::string> S3TestServer::start_own() {
  if (auto d = make_dir(); !d) return std::unexpected(d.error());
  access_key_ = "AKIA" + random_text(16, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  secret_key_ = random_text(40, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  auto started = S3Double::start({access_key_, secret_key_}, dir_ / "s3.log");
  if (!started) return std::unexpected("the project's own S3 server: " + started.error());
  own_ = std::move(*started);
  // Must precede create_bucket(), whose client takes its address from port_.
  port_ = own_->port();
  return create_bucket(kBucket);
}

std::expected<void, std::string> S3TestServer::make_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = fmt::format("{}/kovra-s3-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  // mkdtemp fills in the X characters in place, so templ holds the real name afterwards. On
  // failure dir_ stays empty and the destructor has nothing to remove.
  if (mkdtemp(templ.data()) == nullptr) return std::unexpected(fmt::format("mkdtemp {}: {}", templ, strerror(errno)));
  dir_ = templ;
  return {};
}

std::expected<void, std::string> S3TestServer::launch() {
  if (!on_path(kProgram)) {
    return std::unexpected("moto_server was not found on PATH");
  }
  if (auto d = make_dir(); !d) return std::unexpected(d.error());
  std::string log_path = (dir_ / "moto.log").string();

  std::vector<std::string> env_text;
  // An inherited setting is dropped so that the value added below is the only one the server sees.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("INITIAL_NO_AUTH_ACTION_COUNT=")) env_text.emplace_back(*e);
  }
  env_text.emplace_back(kNoAuthCount);
  std::vector<char*> envp;
  // Taken only once env_text is complete: growing the vector could move the strings and leave
  // these pointers dangling.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string last_error;
  // Each attempt uses a fresh port; only a log reporting an address conflict leads to another, up
  // to four in all.
  for (int attempt = 0; attempt < 4; ++attempt) {
    port_ = free_port();
    if (port_ == 0) return std::unexpected("no free loopback port");
    std::string port_text = std::to_string(port_);
    std::vector<std::string> args_text = {kProgram, "-H", "127.0.0.1", "-p", port_text};
    std::vector<char*> argv;
    for (auto& s : args_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    if (auto pid = spawn_server(argv, envp, log_path); pid) {
      pid_ = *pid;
    } else {
      return std::unexpected(pid.error());
    }

    // Ours once the server says it runs on the port and the port answers: before it has bound
    // the port, another process's listener that took it could answer in its place.
    const std::string running = fmt::format("Running on http://127.0.0.1:{}", port_);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(running) != std::string::npos && port_answers(port_)) return {};
      int status = 0;
      // A child that exits early ends the wait at once instead of after 60 seconds. It has been
      // reaped here, so pid_ is cleared to keep stop() from signalling a number that may be
      // reused.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    // Kept now because the next attempt truncates the file.
    last_error = log();
    stop();
    // Another process may have taken the port between the probe and the bind: try another.
    if (last_error.find("Address already in use") == std::string::npos) break;
  }
  return std::unexpected(fmt::format("{} did not start listening\n--- moto_server log ---\n{}", kProgram, last_error));
}

std::expected<void, std::string> S3TestServer::provision() {
  // The order matters: the user must exist before it can get a key or a policy. These are the
  // three unsigned calls that kNoAuthCount allows, so another would need that number raised.
  auto user = post_form(port_, {{"Action", "CreateUser"}, {"UserName", "kovra"}, {"Version", "2010-05-08"}});
  if (!user) return std::unexpected(user.error());
  auto key = post_form(port_, {{"Action", "CreateAccessKey"}, {"UserName", "kovra"}, {"Version", "2010-05-08"}});
  if (!key) return std::unexpected(key.error());
  auto id = kovra::repo::tag_value(*key, "AccessKeyId");
  auto secret = kovra::repo::tag_value(*key, "SecretAccessKey");
  if (!id || !secret) return std::unexpected("CreateAccessKey answered without a key: " + *key);
  access_key_ = std::string(*id);
  secret_key_ = std::string(*secret);
  auto policy = post_form(
      port_, {{"Action", "PutUserPolicy"},
              {"UserName", "kovra"},
              {"PolicyName", "all"},
              {"Version", "2010-05-08"},
              {"PolicyDocument",
               R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"}]})"}});
  if (!policy) return std::unexpected(policy.error());
  // The first signed request; it depends on the keys and on the policy that allows S3 actions.
  return create_bucket(kBucket);
}

std::string S3TestServer::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

kovra::repo::RepoTarget S3TestServer::target(std::string scope) const {
  return kovra::repo::RepoTarget{endpoint(),   std::string(kRegion), std::string(kBucket), std::move(scope),
                                access_key_, secret_key_};
}

std::expected<void, std::string> S3TestServer::create_bucket(std::string_view name) const {
  auto client = kovra::repo::S3Client::create(target());
  if (!client) return std::unexpected(client.error().message());
  std::string path = "/";
  path += kovra::repo::uri_encode(name, true);
  auto resp = client->send("PUT", path, "", {}, {});
  // An HTTP error status is turned into an error too, so the check below covers both a failed
  // transfer and a refusal.
  if (resp) resp = client->ok_or_err(std::move(*resp), fmt::format("PUT bucket {}", name));
  if (!resp) return std::unexpected(resp.error().message());
  return {};
}

std::string S3TestServer::log() const {
  // Opened anew on each call, so launch() sees the log grow while polling. A file that does not
  // exist yet reads as empty text.
  std::ifstream in(log_path());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void S3TestServer::stop() {
  if (pid_ <= 0) return;
  // The negative pid addresses the whole process group, so processes the server started in it are
  // signalled as well.
  kill(-pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // Zero means the child is still running. After 5 seconds it is killed, and the blocking waitpid
  // then reaps it so no zombie remains.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
}

S3TestServer::~S3TestServer() {
  // Both kinds of server are ended before the directory goes, as they may still be writing their
  // log there.
  stop();
  own_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(dir_, ec);
  }
}

void S3ServerTest::SetUpTestSuite() {
  auto started = S3TestServer::start();
  if (started) {
    server_ = std::move(*started);
    std::cout << "S3 test server: " << server_->implementation() << " on " << server_->endpoint() << std::endl;
  } else {
    // Kept rather than reported here, so that SetUp() fails every test of the suite with the
    // reason.
    start_error_ = started.error();
  }
}

void S3ServerTest::TearDownTestSuite() { server_.reset(); }

void S3ServerTest::SetUp() {
  if (!server_) GTEST_FAIL() << "S3 test server unavailable: " << start_error_;
}

}  // namespace kovra::testing
