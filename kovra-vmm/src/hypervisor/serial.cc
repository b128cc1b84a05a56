// The serial recorder of firmware-boot VMs: copies the guest's serial output from "serial.sock"
// into "console.log" (cut back to its last 256 KiB when it passes the cap) and writes console
// input from the VM's channel into the socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/vmm/hypervisor/unix_socket.h"
#include "kovra/tracing/tracing.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::hypervisor";

UniqueFd open_log(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Replaces the log by its last kConsoleReplayBytes bytes. A new file is renamed over the old one,
// so a console reader still holding the old file reads it to its end, then notices the switch.
UniqueFd cut_log(const std::filesystem::path& path, UniqueFd current) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!in || ::fstat(in.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) <= kConsoleReplayBytes) return current;
  std::string tail(kConsoleReplayBytes, '\0');
  ssize_t got = ::pread(in.get(), tail.data(), tail.size(), st.st_size - static_cast<off_t>(kConsoleReplayBytes));
  if (got != static_cast<ssize_t>(tail.size())) return current;
  auto tmp = path;
  tmp += ".cut";
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out || !write_all(out.get(), tail) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return current;
  }
  UniqueFd reopened = open_log(path);
  return reopened ? std::move(reopened) : std::move(current);
}

void input_writer(std::stop_token stop, std::shared_ptr<UniqueFd> sock, ConsoleReceiver input) {
  while (auto chunk = input.recv(stop)) {
    if (!send_all(sock->get(), *chunk)) break;
  }
  input.close();
  ::shutdown(sock->get(), SHUT_WR);
}

}  // namespace

void record_serial(std::stop_token stop, sync::TaskGroup& tasks, std::string vm_id,
                   std::filesystem::path serial_socket, std::filesystem::path console_log,
                   std::shared_ptr<ConsoleInputs> inputs, ConsoleSender own, ConsoleReceiver input) {
  UniqueFd conn;
  for (int attempt = 0; attempt < 100 && !conn && !stop.stop_requested(); ++attempt) {
    conn = connect_unix(serial_socket);
    if (!conn) sleep_for(std::chrono::milliseconds(50), stop);
  }
  if (!conn) {
    if (!stop.stop_requested()) {
      kovra::tracing::warn(kTarget, "serial recorder: socket never appeared",
                           {{"vm_id", vm_id}, {"socket", serial_socket.string()}});
    }
  } else {
    auto sock = std::make_shared<UniqueFd>(std::move(conn));
    // Stop makes the blocked receive below return; the socket itself is closed by its owners.
    std::stop_callback on_stop(stop, [sock] { ::shutdown(sock->get(), SHUT_RDWR); });
    auto writer = tasks.spawn("vmm-serial-in", [sock, rx = std::move(input)](std::stop_token st) mutable {
      input_writer(st, sock, std::move(rx));
    });
    UniqueFd log = writer ? open_log(console_log) : UniqueFd();
    if (!writer) {
      // Shutting down: nothing is recorded.
    } else if (!log) {
      kovra::tracing::warn(kTarget, "serial recorder: cannot open console.log",
                           {{"vm_id", vm_id}, {"error", errno_text(errno)}});
    } else {
      kovra::tracing::info(kTarget, "recording serial console", {{"vm_id", vm_id}, {"log", console_log.string()}});
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(sock->get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!write_all(log.get(), std::string_view(buf, static_cast<size_t>(n)))) break;
        struct stat st{};
        if (::fstat(log.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kConsoleLogCap) {
          log = cut_log(console_log, std::move(log));
        }
      }
      // Stop reading; the input writer keeps the sending direction until its channel ends.
      ::shutdown(sock->get(), SHUT_RD);
    }
  }
  // Only this start's registration is removed; a later start's stays.
  inputs->remove_if_same(vm_id, own);
}

}  // namespace kovra::vmm
