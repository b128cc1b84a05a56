/*
 * Turns the command line and environment into the daemon's settings, or into a text to print
 * instead. Each option is taken from the command line first, then from a variable that is not
 * empty, then from the default, and its origin is kept as text for error messages. The listen
 * address is parsed here to refuse bad input early, and the same parser later yields the socket
 * address, the text for gRPC and a loopback flag.
 */
#include "kovra/vmm/main/args.h"

#include <arpa/inet.h>

#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "kovra/base/host_port.h"
#include "kovra/base/text.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kUsage = "Usage: kovra-vmm [OPTIONS]";

ParseOutcome refuse(std::string message) {
  return {ParseOutcome::Refused, {}, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage)};
}

}  // namespace

std::string help_text() {
  return fmt::format(
      "kovra Virtual Machine Manager daemon\n\n{}\n\nOptions:\n"
      "  -d, --data-dir <DATA_DIR>  Data directory for SQLite database and VM runtime files [env: DATA_DIR=] "
      "[default: {}]\n"
      "  -l, --listen <LISTEN>      gRPC listen address [env: LISTEN=] [default: {}]\n"
      "  -h, --help                 Print help\n",
      kUsage, kDefaultDataDir, kDefaultListen);
}

ParseOutcome parse_args(const std::vector<std::string>& argv,
                        const std::function<std::optional<std::string>(const char*)>& getenv) {
  struct Opt {
    const char* long_name;
    char short_name;
    const char* placeholder;
    std::optional<std::string> value;
  };
  // The order matters: the picks after the loop use index 0 for the data directory and 1 for the
  // address.
  Opt opts[2] = {{"--data-dir", 'd', "DATA_DIR", {}}, {"--listen", 'l', "LISTEN", {}}};
  auto display = [](const Opt& o) { return fmt::format("{} <{}>", o.long_name, o.placeholder); };

  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Help counts only once the loop reaches it: an unknown argument before it is refused first.
    if (arg == "-h" || arg == "--help") return {ParseOutcome::Help, {}, help_text()};
    Opt* opt = nullptr;
    std::optional<std::string> inline_value;
    for (auto& o : opts) {
      std::string_view a = arg;
      if (a == o.long_name || (a.size() == 2 && a[0] == '-' && a[1] == o.short_name)) {
        opt = &o;
      } else if (a.starts_with(std::string(o.long_name) + "=")) {
        opt = &o;
        inline_value = arg.substr(std::strlen(o.long_name) + 1);
      } else if (a.size() > 2 && a[0] == '-' && a[1] == o.short_name) {
        opt = &o;
        // Both -d/srv and -d=/srv give /srv: the text starts at index 2, or at 3 after an equals
        // sign.
        inline_value = arg.substr(a[2] == '=' ? 3 : 2);
      }
      if (opt) break;
    }
    if (!opt) return refuse(fmt::format("unexpected argument '{}' found", arg));
    if (opt->value) return refuse(fmt::format("the argument '{}' cannot be used multiple times", display(*opt)));
    if (!inline_value) {
      if (i + 1 >= argv.size()) return refuse(fmt::format("a value is required for '{}' but none was supplied", display(*opt)));
      // The next argument is taken whatever it looks like, so "-d --help" names a directory called
      // --help.
      inline_value = argv[++i];
    }
    opt->value = std::move(inline_value);
  }

  // The value and where it came from.
  auto pick = [&](Opt& o, const char* env, std::string_view def) -> std::pair<std::string, std::string> {
    if (o.value) return {*o.value, fmt::format("{} {}", o.long_name, *o.value)};
    // An empty variable counts as unset and falls through to the default.
    if (auto v = getenv(env); v && !v->empty()) return {*v, fmt::format("{}={} (from the environment)", env, *v)};
    return {std::string(def), fmt::format("the default {}", def)};
  };
  ParseOutcome out;
  std::tie(out.args.data_dir, out.args.data_dir_from) = pick(opts[0], "DATA_DIR", kDefaultDataDir);
  std::tie(out.args.listen, out.args.listen_from) = pick(opts[1], "LISTEN", kDefaultListen);
  // Checked before the daemon touches its data directory: a typo in the address must not act on
  // the VMs of the default directory first.
  if (auto addr = parse_listen_address(out.args.listen); !addr) {
    return refuse(fmt::format("invalid listen address ({}): {}; give an IPv4 address or a bracketed IPv6 "
                              "address, a colon and a port from 0 to 65535, such as [::1]:50051",
                              out.args.listen_from, addr.error()));
  }
  return out;
}

std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
  auto split = kovra::split_numeric_host_port(text);
  if (!split) return std::unexpected(split.error());
  const std::string invalid = fmt::format("{}: not an IP socket address", kovra::text::quoted(text));
  // The last colon separates the port, so the colons of an IPv6 address stay in the host:
  // [::1]:50051 gives [::1].
  std::string_view host = text.substr(0, text.rfind(':'));
  const uint16_t port = split->port;

  ListenAddress out;
  // Brackets alone select IPv6; an unbracketed ::1 goes to the IPv4 branch, where inet_pton
  // refuses it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    // Only numeric addresses pass; host names are not looked up.
    if (::inet_pton(AF_INET6, h.c_str(), &a.sin6_addr) != 1) return std::unexpected(invalid);
    std::memcpy(&out.addr, &a, sizeof a);
    out.len = sizeof a;
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    // Rebuilt from the parsed bytes, so [0:0:0:0:0:0:0:1]:50051 is shown as [::1]:50051.
    out.display = fmt::format("[{}]:{}", buf, port);
    out.loopback = IN6_IS_ADDR_LOOPBACK(&a.sin6_addr) ||
                   (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr) && a.sin6_addr.s6_addr[12] == 127);
  } else {
    std::string h(host);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // inet_pton takes exactly the dotted-quad form.
    if (h.empty() || ::inet_pton(AF_INET, h.c_str(), &a.sin_addr) != 1) return std::unexpected(invalid);
    std::memcpy(&out.addr, &a, sizeof a);
    out.len = sizeof a;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    out.display = fmt::format("{}:{}", buf, port);
    out.loopback = (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  }
  out.grpc_uri = out.display;
  return out;
}

}  // namespace kovra::vmm
