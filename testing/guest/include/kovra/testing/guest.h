// A Linux guest under QEMU (software emulation) for block-device tests and benchmarks.
//
//   GuestTools::find()   locates QEMU, qemu-storage-daemon, a kernel with its virtio modules and a
//                        static busybox; whatever is missing is reported with the Debian package
//                        that provides it (all listed in scripts/packages/guest.txt).
//   build_initramfs()    packs busybox, the virtio block modules (and any others asked for, such
//                        as a file system's), the guest program and an /init that loads the
//                        modules, runs the program and powers off (except in
//                        the by-disk mode, the mode when the command line names none, which
//                        keeps the guest running).
//   Guest                one QEMU process, a child of this process in its own process group (and
//                        killed should this process die), with its serial console in a log file
//                        and on a pipe for input. Everything waits against one deadline fixed at
//                        start; at the deadline, and when the Guest is destroyed, QEMU is killed
//                        and reaped.
//   ReferenceExport      qemu-storage-daemon exporting a plain file over vhost-user, the reference
//                        back end benchmarks compare with.
//
// The guest program (kovra-guest-disk) takes its orders from the kernel command line ("kovra.mode=
// pattern kovra.seed=7"; without a mode it decides by what the disk holds) and reports lines starting with "KOVRA-GUEST "; `guest_lines` and `fields`
// read them back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::testing {

struct GuestTools {
  std::filesystem::path qemu;
  std::filesystem::path storage_daemon;
  std::filesystem::path kernel;
  std::filesystem::path modules_dir;  // /lib/modules/<kernel version>
  std::filesystem::path busybox;

  static std::expected<GuestTools, std::string> find();
};

// Writes <dir>/initramfs.cpio and returns its path. `extra_modules` (module names) are packed too
// and loaded after the virtio block stack, in their order (dependencies first). `programs` (host
// executables such as /sbin/mke2fs) are packed at the same paths with the shared libraries they
// need and their program interpreter, and each file of `files` (such as /etc/mke2fs.conf) that
// exists on the host is packed at its path.
std::expected<std::filesystem::path, std::string> build_initramfs(const GuestTools& tools,
                                                                  const std::filesystem::path& guest_program,
                                                                  const std::filesystem::path& dir,
                                                                  const std::vector<std::string>& extra_modules = {},
                                                                  const std::vector<std::filesystem::path>& programs = {},
                                                                  const std::vector<std::filesystem::path>& files = {});

// What a dynamically linked host executable needs to run elsewhere: its program interpreter and
// the shared libraries it names (DT_NEEDED), and theirs, found in the system's library
// directories; nothing for a static one. Fails naming a library that cannot be found.
std::expected<std::vector<std::filesystem::path>, std::string> runtime_files(const std::filesystem::path& program);

struct GuestOptions {
  std::string vhost_socket;  // the disk: a vhost-user block socket ...
  bool reconnect = false;    // ... that QEMU connects to again, every second, once its back end has gone
  std::string disk_file;     // ... or a raw file as a plain virtio-blk disk
  std::string args;          // appended to the kernel command line
  int smp = 2;
  int mem_mib = 256;
  std::chrono::seconds deadline{60};
  std::filesystem::path log;  // serial console output
};

class Guest {
 public:
  static std::expected<std::unique_ptr<Guest>, std::string> start(const GuestTools& tools,
                                                                  const std::filesystem::path& initramfs,
                                                                  const GuestOptions& options);
  ~Guest();
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  // The serial output so far.
  std::string serial() const;
  // Waits until the serial output holds `needle`; false when QEMU exits first or at the deadline.
  bool wait_for(std::string_view needle);
  // False once QEMU has ended, or at the deadline (QEMU is then killed).
  bool alive();
  // A line of input on the guest's console.
  void send_line(std::string_view line);
  // Waits for QEMU to end; kills it at the deadline. Its exit status, or -1 when it was killed.
  int wait_exit();
  pid_t pid() const { return pid_; }

 private:
  Guest() = default;
  bool reap(bool block);

  pid_t pid_ = -1;
  int status_ = -1;
  bool killed_ = false;
  int input_ = -1;
  std::filesystem::path log_;
  std::chrono::steady_clock::time_point deadline_;
};

class ReferenceExport {
 public:
  static std::expected<std::unique_ptr<ReferenceExport>, std::string> start(const GuestTools& tools,
                                                                            const std::filesystem::path& file,
                                                                            const std::filesystem::path& socket,
                                                                            const std::filesystem::path& log);
  ~ReferenceExport();
  pid_t pid() const { return pid_; }

 private:
  ReferenceExport() = default;
  pid_t pid_ = -1;
};

// The reports in a serial log: the text after "KOVRA-GUEST " of every such line.
std::vector<std::string> guest_lines(std::string_view serial);
// key=value words of one report.
std::map<std::string, std::string> fields(std::string_view line);

}  // namespace kovra::testing
