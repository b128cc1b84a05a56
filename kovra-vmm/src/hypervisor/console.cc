/*
 * Connects one client to a VM's serial console by starting two pumps in the caller's task group,
 * one for input and one for output. open_console checks the first message and the VM's state, then
 * chooses the pair: a recorded log plus the recorder's input, a direct socket connection, or a
 * plain log file that takes no input. Output travels through a bounded channel whose receiver goes
 * back to the caller, who must stop and join the group.
 */
#include "kovra/vmm/hypervisor/console.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kovra/vmm/hypervisor/unix_socket.h"
#include "kovra/tracing/tracing.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::grpc";
constexpr auto kTailPoll = std::chrono::milliseconds(100);

using OutputSender = sync::mpsc::Sender<ConsoleOutput>;

Status status(StatusCode code, std::string message) { return Status{code, std::move(message)}; }

// Waits one polling interval at end of file; false once the client has gone or stop was raised.
bool pause_at_eof(const OutputSender& out, std::stop_token stop) {
  // With no new output there is no send to reveal a departed client, so the receiver is checked
  // here too.
  return sleep_for(kTailPoll, stop) && out.receiver_alive();
}

// Recorded console: the last 256 KiB of "console.log", then what the recorder appends. When the
// recorder cuts the log back to its tail (a new file renamed into place), the reader finishes the
// old file and continues in the new one right after the tail it already sent.
void recorded_reader(std::stop_token stop, std::filesystem::path log_path, OutputSender out) {
  UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A status placed in the channel ends the call with that error, whereas a plain return would
    // look like a normal end.
    out.send(status(StatusCode::Unavailable, fmt::format("console log: {}", errno_text(errno))), stop);
    return;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0) {
    // With the 256 KiB replay size, a log of 300,000 bytes is read from offset 37,856; a shorter
    // log is read from its beginning.
    off_t start = st.st_size > static_cast<off_t>(kConsoleReplayBytes) ? st.st_size - static_cast<off_t>(kConsoleReplayBytes) : 0;
    ::lseek(fd.get(), start, SEEK_SET);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      kovra::tracing::error(kTarget, "Error reading recorded console", {{"error", errno_text(errno)}});
      return;
    }
    if (n > 0) {
      if (!out.send(std::string(buf, static_cast<size_t>(n)), stop)) return;
      continue;
    }
    struct stat now{}, mine{};
    // This is reached only at end of file, so the old file, still readable through the open
    // descriptor after the rename, has been sent in full. A different inode or device shows that
    // the path now names another file.
    if (::stat(log_path.c_str(), &now) == 0 && ::fstat(fd.get(), &mine) == 0 &&
        (now.st_ino != mine.st_ino || now.st_dev != mine.st_dev)) {
      UniqueFd next(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (next) {
        fd = std::move(next);
        ::lseek(fd.get(), static_cast<off_t>(kConsoleReplayBytes), SEEK_SET);
        // The new file may already hold data past the tail, so it is read at once. If it could not
        // be opened, the loop pauses and tries again.
        continue;
      }
    }
    if (!pause_at_eof(out, stop)) return;
  }
}

// Ends on a stream error, at the end of input or when the recorder's side refuses data. The output
// pump is not affected and goes on sending.
void input_forwarder(std::stop_token stop, std::shared_ptr<ConsoleClientStream> client, ConsoleSender input) {
  while (!stop.stop_requested()) {
    auto msg = client->next();
    if (!msg || !*msg) return;
    if ((*msg)->data.empty()) continue;
    if (!input.send(std::move((*msg)->data), stop)) return;
  }
}

void socket_writer(std::stop_token stop, std::shared_ptr<ConsoleClientStream> client, std::shared_ptr<UniqueFd> sock) {
  while (!stop.stop_requested()) {
    // Failures break out instead of returning, so the half-close after the loop is reached each
    // time. It tells the peer that input is over while the reader can still receive.
    auto msg = client->next();
    if (!msg || !*msg) break;
    if ((*msg)->data.empty()) continue;
    if (!send_all(sock->get(), (*msg)->data)) break;
  }
  ::shutdown(sock->get(), SHUT_WR);
}

// The socket is shared with the writer and the stop callback, so the descriptor cannot be closed,
// and its number reused, while one of them may still act on it.
void socket_reader(std::stop_token stop, std::shared_ptr<UniqueFd> sock, OutputSender out) {
  // Stop makes the blocked receive return.
  std::stop_callback on_stop(stop, [sock] { ::shutdown(sock->get(), SHUT_RDWR); });
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(sock->get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // An error that follows a stop request comes from ending the call, so it is not logged.
      if (!stop.stop_requested()) {
        kovra::tracing::error(kTarget, "Error reading from console socket", {{"error", errno_text(errno)}});
      }
      return;
    }
    if (n == 0) return;
    if (!out.send(std::string(buf, static_cast<size_t>(n)), stop)) return;
  }
}

// A plain log file accepts no input; the messages are read and dropped until the stream ends.
void input_drain(std::stop_token stop, std::shared_ptr<ConsoleClientStream> client) {
  while (!stop.stop_requested()) {
    auto msg = client->next();
    if (!msg || !*msg) return;
  }
}

void log_reader(std::stop_token stop, UniqueFd fd, OutputSender out) {
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      kovra::tracing::error(kTarget, "Error reading from console log", {{"error", errno_text(errno)}});
      return;
    }
    if (n > 0) {
      if (!out.send(std::string(buf, static_cast<size_t>(n)), stop)) return;
    } else if (!pause_at_eof(out, stop)) {
      return;
    }
  }
}

// Starts both pumps of a call; false when the group refuses (it is stopping).
template <typename A, typename B>
bool spawn_pair(sync::TaskGroup& tasks, A input_side, B output_side) {
  // If only the second spawn fails, the input pump is already running, and the caller's stop and
  // join must end it.
  if (!tasks.spawn("vmm-console-in", std::move(input_side))) return false;
  return static_cast<bool>(tasks.spawn("vmm-console-out", std::move(output_side)));
}

}  // namespace

std::expected<sync::mpsc::Receiver<ConsoleOutput>, Status> open_console(const Hypervisor& hypervisor,
                                                                        const VmStore& store,
                                                                        std::shared_ptr<ConsoleClientStream> client,
                                                                        sync::TaskGroup& tasks) {
  // Blocks until the client sends its first message, which names the VM.
  auto first = client->next();
  if (!first) return std::unexpected(status(StatusCode::Internal, first.error()));
  if (!*first) return std::unexpected(status(StatusCode::InvalidArgument, "No input received"));
  const std::string vm_id = (*first)->vm_id;  // its data is never delivered
  if (vm_id.empty()) return std::unexpected(status(StatusCode::InvalidArgument, "vm_id is required in first message"));
  kovra::tracing::info(kTarget, "Console connection requested", {{"vm_id", vm_id}});

  auto entry = store.get(vm_id);
  if (!entry) return std::unexpected(status(StatusCode::Internal, entry.error().message()));
  if (!*entry) return std::unexpected(status(StatusCode::NotFound, fmt::format("VM {} not found", vm_id)));
  if ((*entry)->state != VmState::Running) {
    return std::unexpected(status(StatusCode::FailedPrecondition, "VM is not running"));
  }
  auto rec = store.get_runtime(vm_id);
  // A failed lookup and a missing runtime row give the client the same answer.
  if (!rec || !*rec) return std::unexpected(status(StatusCode::Unavailable, "Console not available"));
  const std::filesystem::path serial = (*rec)->serial_socket;
  struct stat st{};
  if (::stat(serial.c_str(), &st) != 0) return std::unexpected(status(StatusCode::Unavailable, "Console not available"));

  auto [out_tx, out_rx] = sync::mpsc::channel<ConsoleOutput>(kConsoleOutputCapacity);
  bool started = false;
  // The extension of the recorded path decides the mode: ".sock" means a live serial socket,
  // anything else is opened as a log file.
  if (serial.extension() == ".sock") {
    auto log_path = serial.parent_path() / "console.log";
    // When an input is registered for this VM, the serial socket is not opened here: keystrokes go
    // through that sender and output comes from the log.
    if (auto input = hypervisor.console_inputs()->find(vm_id)) {
      started = spawn_pair(
          tasks, [client, in = std::move(*input)](std::stop_token s) mutable { input_forwarder(s, client, std::move(in)); },
          [log_path, out = out_tx](std::stop_token s) mutable { recorded_reader(s, log_path, std::move(out)); });
    } else {
      UniqueFd conn = connect_unix(serial);
      if (!conn) {
        return std::unexpected(
            status(StatusCode::Internal, fmt::format("Failed to connect to console: {}", errno_text(errno))));
      }
      auto sock = std::make_shared<UniqueFd>(std::move(conn));
      started = spawn_pair(
          tasks, [client, sock](std::stop_token s) { socket_writer(s, client, sock); },
          [sock, out = out_tx](std::stop_token s) mutable { socket_reader(s, sock, std::move(out)); });
    }
  } else {
    UniqueFd fd(::open(serial.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      return std::unexpected(
          status(StatusCode::Internal, fmt::format("Failed to open console log: {}", errno_text(errno))));
    }
    ::lseek(fd.get(), 0, SEEK_END);
    started = spawn_pair(
        tasks, [client](std::stop_token s) { input_drain(s, client); },
        [fd = std::make_shared<UniqueFd>(std::move(fd)), out = out_tx](std::stop_token s) mutable {
          log_reader(s, std::move(*fd), std::move(out));
        });
  }
  if (!started) return std::unexpected(status(StatusCode::Unavailable, "the VM manager is shutting down"));
  // The local out_tx is destroyed on return, leaving the output pump with the only sender, so the
  // caller sees the channel end when that pump does. The explicit move is needed because a
  // structured binding is not moved implicitly.
  return std::move(out_rx);
}

}  // namespace kovra::vmm
