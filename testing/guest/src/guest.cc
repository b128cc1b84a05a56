/*
 * Finds the host's tools, packs an initramfs in memory and runs QEMU or qemu-storage-daemon as
 * child processes. GuestTools::find supplies the paths that build_initramfs and both start
 * functions take, and the archive's path then goes to Guest::start. Both process classes launch
 * through spawn and fall back on kill_and_reap. Guest waits by polling: wait_for and wait_exit
 * call alive, which reaps an ended QEMU or kills one past the deadline, and a status_ of zero or
 * more marks the pid as gone. Console output passes through the log file, which serial rereads and
 * guest_lines and fields take apart.
 */
#include "kovra/testing/guest.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace kovra::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPackages = "scripts/packages/guest.txt";

// The virtio block stack, in load order.
constexpr const char* kModules[] = {"virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
                                    "virtio_pci", "virtio_blk"};

std::string missing(std::string_view what, std::string_view package) {
  return fmt::format("{} not found: install the Debian package {} (listed in {})", what, package, kPackages);
}

// Searches PATH first, then the system directories appended below, so tools kept in an sbin
// directory are found even when the user's PATH leaves it out. The first executable match wins.
std::optional<fs::path> which(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH element conventionally means the current directory; it is skipped here, so
    // nothing is picked up from there.
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// True when the ELF file asks for no program interpreter (a static executable).
bool is_static_elf(const fs::path& p) {
  // A file that cannot be read, is no ELF file or is not 64-bit yields false, just like a dynamic
  // one, so find() passes over it.
  std::ifstream f(p, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!f.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64)
    return false;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    // Headers are stepped by the entry size the file declares, not by sizeof ph.
    f.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<uint64_t>(i) * eh.e_phentsize));
    if (!f.read(reinterpret_cast<char*>(&ph), sizeof ph)) return false;
    if (ph.p_type == PT_INTERP) return false;
  }
  return true;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A cpio archive in the "newc" format the kernel unpacks as its initramfs.
class Cpio {
 public:
  void dir(const std::string& name) { entry(name, 040755, "", 0, 0); }
  void file(const std::string& name, uint32_t mode, const std::string& data) { entry(name, 0100000 | mode, data, 0, 0); }
  void char_dev(const std::string& name, uint32_t mode, uint32_t major, uint32_t minor) {
    entry(name, 020000 | mode, "", major, minor);
  }
  // Appends the end marker and moves the buffer out, so it must be the last call on the archive.
  std::string finish() {
    entry("TRAILER!!!", 0, "", 0, 0);
    return std::move(out_);
  }

 private:
  // Each entry is a 110-byte header (6 of magic and 13 fields of 8 hex digits), the name with its
  // NUL, padding, the data and padding again. The name size counts the NUL. For a directory "dev"
  // the header and name take 114 bytes, and pad() adds 2 to reach 116.
  void entry(const std::string& name, uint32_t mode, const std::string& data, uint32_t rmajor, uint32_t rminor) {
    out_ += fmt::format("070701{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}{:08x}", ++ino_,
                        mode, 0, 0, 1, 0, data.size(), 0, 0, rmajor, rminor, name.size() + 1, 0);
    out_ += name;
    out_.push_back('\0');
    pad();
    out_ += data;
    pad();
  }
  // Aligns the archive's total length, not the single entry's. That is the same thing because
  // every entry starts on a multiple of 4, which holds only as long as each one ends with this
  // call.
  void pad() {
    while (out_.size() % 4 != 0) out_.push_back('\0');
  }
  std::string out_;
  // Raised before use, so the entries are numbered from 1 and no two share an inode number.
  uint32_t ino_ = 0;
};

// Starts `argv` as a child in its own process group, killed when this process dies; its standard
// input from `in` (or /dev/null), output and errors to `log`.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, int in, const fs::path& log) {
  // The array is built before the fork because allocating memory in the child is not
  // async-signal-safe. Its pointers borrow from argv, which outlives the exec call.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return std::unexpected(fmt::format("open {}: {}", log.string(), std::strerror(errno)));
  // Opened only when the caller gives no input; otherwise it stays -1 and the close further down
  // is skipped.
  int null_in = in >= 0 ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died before that, the
    // child has already been handed to another parent, and this check ends it.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in >= 0 ? in : null_in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  // Saved at once, since the close calls that follow may overwrite errno before the fork error is
  // reported.
  int err = errno;
  ::close(out);
  if (null_in >= 0) ::close(null_in);
  if (pid < 0) return std::unexpected(fmt::format("fork: {}", std::strerror(err)));
  ::setpgid(pid, pid);
  // Parent and child both call setpgid, so the group exists whichever runs first and a later kill
  // of the group finds it. A failed exec does not show here: the child then exits with 127, which
  // the caller meets as its exit status.
  return pid;
}

// Must be given a child that has not been reaped yet, since a reaped pid may belong to another
// process. The guard on pid matters too: kill with 0 or -1 would reach this process's own group or
// every process it may signal.
void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int st;
  // A signal can interrupt the wait; without the retry the child would stay a zombie.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Reads `n` bytes at `off` of `f` into `out`; false when the file is shorter.
bool read_at(std::ifstream& f, uint64_t off, void* out, size_t n) {
  // An earlier read past the end leaves the stream failed, and every later seek and read would
  // fail with it.
  f.clear();
  f.seekg(static_cast<std::streamoff>(off));
  return static_cast<bool>(f.read(static_cast<char*>(out), static_cast<std::streamsize>(n)));
}

// The program interpreter (PT_INTERP) and the names of the shared libraries (DT_NEEDED) of a
// 64-bit ELF file.
struct ElfNeeds {
  std::string interpreter;
  std::vector<std::string> needed;
};

std::expected<ElfNeeds, std::string> elf_needs(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!read_at(f, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64)
    return std::unexpected(fmt::format("{} is no 64-bit ELF file", p.string()));
  ElfNeeds out;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    if (!read_at(f, eh.e_phoff + static_cast<uint64_t>(i) * eh.e_phentsize, &ph, sizeof ph))
      return std::unexpected(fmt::format("{}: program header {} is cut short", p.string(), i));
    // The size limit keeps a damaged header from causing a huge allocation. A segment outside it
    // is ignored, leaving the interpreter empty.
    if (ph.p_type != PT_INTERP || ph.p_filesz == 0 || ph.p_filesz > 4096) continue;
    std::string interp(ph.p_filesz, '\0');
    if (!read_at(f, ph.p_offset, interp.data(), interp.size()))
      return std::unexpected(fmt::format("{}: its interpreter's name is cut short", p.string()));
    // The stored name includes its NUL, and going through c_str() drops it; otherwise the path
    // would not compare or open correctly.
    out.interpreter = interp.c_str();
  }
  // The dynamic section and the string table it names.
  for (int i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh{};
    if (!read_at(f, eh.e_shoff + static_cast<uint64_t>(i) * eh.e_shentsize, &sh, sizeof sh))
      return std::unexpected(fmt::format("{}: section header {} is cut short", p.string(), i));
    if (sh.sh_type != SHT_DYNAMIC) continue;
    Elf64_Shdr strtab{};
    // The dynamic section's sh_link is the index of the section that holds its strings, and
    // DT_NEEDED values are offsets into that table.
    if (!read_at(f, eh.e_shoff + static_cast<uint64_t>(sh.sh_link) * eh.e_shentsize, &strtab, sizeof strtab))
      return std::unexpected(fmt::format("{}: the dynamic string table's header is cut short", p.string()));
    for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= sh.sh_size; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d{};
      if (!read_at(f, sh.sh_offset + off, &d, sizeof d)) break;
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag != DT_NEEDED || d.d_un.d_val >= strtab.sh_size) continue;
      std::string name(256, '\0');
      // The name's length is not recorded, so up to 256 bytes are read and cut at the first NUL,
      // but never beyond the table: with an offset of 100 in a table of 130 bytes, 30 are read.
      const size_t n = std::min<uint64_t>(name.size(), strtab.sh_size - d.d_un.d_val);
      if (!read_at(f, strtab.sh_offset + d.d_un.d_val, name.data(), n)) continue;
      out.needed.emplace_back(name.c_str());
    }
  }
  return out;
}

// Adds `path` to the archive with every directory above it that is not there yet.
void add_with_dirs(Cpio& cpio, std::set<std::string>& dirs, const fs::path& path, uint32_t mode, const std::string& data) {
  // Archive names carry no leading slash. The path needs at least one component, because the loop
  // below looks one past the first.
  const fs::path rel = path.relative_path();
  fs::path at;
  // Stops before the last component, which is the file. For /sbin/mke2fs it adds "sbin" and then
  // the file "sbin/mke2fs"; the kernel does not create missing parents while unpacking, so they
  // must come first.
  for (auto it = rel.begin(); std::next(it) != rel.end(); ++it) {
    at /= *it;
    if (dirs.insert(at.string()).second) cpio.dir(at.string());
  }
  cpio.file(rel.string(), mode, data);
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> runtime_files(const fs::path& program) {
  static const char* kLibDirs[] = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
                                   "/lib", "/usr/lib"};
  std::vector<fs::path> out;
  // Holds library names and interpreter paths together. Marking a name when it is first met packs
  // it once and also ends the loop when libraries need each other.
  std::set<std::string> seen;
  // Files whose needs are still to be read. Each library found joins the list, so indirect
  // dependencies are followed; the interpreter is only added to the result. The program itself is
  // not part of the result.
  std::vector<fs::path> todo{program};
  while (!todo.empty()) {
    const fs::path file = todo.back();
    todo.pop_back();
    auto needs = elf_needs(file);
    if (!needs) return std::unexpected(needs.error());
    if (!needs->interpreter.empty() && seen.insert(needs->interpreter).second) out.emplace_back(needs->interpreter);
    for (const auto& name : needs->needed) {
      if (seen.contains(name)) continue;
      seen.insert(name);
      std::optional<fs::path> found;
      for (const char* dir : kLibDirs) {
        if (fs::exists(fs::path(dir) / name)) {
          found = fs::path(dir) / name;
          break;
        }
      }
      if (!found) return std::unexpected(fmt::format("{} needs {}, which is in no library directory", file.string(), name));
      out.push_back(*found);
      todo.push_back(*found);
    }
  }
  return out;
}

std::expected<GuestTools, std::string> GuestTools::find() {
  GuestTools t;
  auto qemu = which("qemu-system-x86_64");
  if (!qemu) return std::unexpected(missing("qemu-system-x86_64", "qemu-system-x86"));
  t.qemu = *qemu;
  auto qsd = which("qemu-storage-daemon");
  if (!qsd) return std::unexpected(missing("qemu-storage-daemon", "qemu-system-x86"));
  t.storage_daemon = *qsd;
  // The newest kernel in /boot whose modules are installed.
  std::vector<std::string> versions;
  std::error_code ec;
  // With the error code, an absent or unreadable /boot gives an empty loop, and the caller gets
  // the message naming the kernel package.
  for (const auto& e : fs::directory_iterator("/boot", ec)) {
    const std::string name = e.path().filename().string();
    // The prefix is 8 characters long, so "vmlinuz-6.1.0" leaves "6.1.0", which must also be a
    // directory under /lib/modules.
    if (name.rfind("vmlinuz-", 0) == 0 && fs::is_directory(fs::path("/lib/modules") / name.substr(8)))
      versions.push_back(name.substr(8));
  }
  if (versions.empty()) return std::unexpected(missing("a kernel (/boot/vmlinuz-*) with its modules", "linux-image-amd64"));
  std::sort(versions.begin(), versions.end());
  t.kernel = fs::path("/boot") / ("vmlinuz-" + versions.back());
  t.modules_dir = fs::path("/lib/modules") / versions.back();
  if (::access(t.kernel.c_str(), R_OK) != 0)
    return std::unexpected(fmt::format("kernel {} is not readable: {}", t.kernel.string(), std::strerror(errno)));
  for (const char* p : {"/bin/busybox", "/usr/bin/busybox"})
    if (::access(p, X_OK) == 0 && is_static_elf(p)) {
      t.busybox = p;
      break;
    }
  if (t.busybox.empty()) return std::unexpected(missing("a statically linked busybox", "busybox-static"));
  return t;
}

std::expected<fs::path, std::string> build_initramfs(const GuestTools& tools, const fs::path& guest_program,
                                                     const fs::path& dir, const std::vector<std::string>& extra_modules,
                                                     const std::vector<fs::path>& programs,
                                                     const std::vector<fs::path>& files) {
  if (!fs::exists(guest_program)) return std::unexpected(fmt::format("guest program {} missing", guest_program.string()));
  // Modules built into the kernel need no file.
  std::set<std::string> builtin;
  {
    // Each line is a path such as kernel/drivers/virtio/virtio.ko, whose stem is the module's
    // name. Without the file the set stays empty and every module must be found on disk.
    std::ifstream f(tools.modules_dir / "modules.builtin");
    std::string line;
    while (std::getline(f, line)) builtin.insert(fs::path(line).stem().string());
  }
  std::vector<std::string> modules(std::begin(kModules), std::end(kModules));
  modules.insert(modules.end(), extra_modules.begin(), extra_modules.end());
  std::map<std::string, fs::path> found;
  std::error_code ec;
  // One walk of the tree looks for all modules at once. A name must match its file name exactly,
  // with the same hyphens or underscores and a plain .ko ending.
  for (auto it = fs::recursive_directory_iterator(tools.modules_dir / "kernel", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const auto& m : modules)
      if (name == m + ".ko") found[m] = it->path();
  }
  Cpio cpio;
  std::set<std::string> dirs;
  // Recorded in dirs as well, so that add_with_dirs does not add them a second time for a program
  // under /bin or a library under /lib.
  for (const char* d : {"bin", "dev", "proc", "sys", "lib", "lib/modules", "mnt"}) {
    cpio.dir(d);
    dirs.insert(d);
  }
  // The kernel opens this node as init's standard input and output before init has mounted
  // devtmpfs, so it has to be in the archive.
  cpio.char_dev("dev/console", 0600, 5, 1);
  cpio.file("bin/busybox", 0755, slurp(tools.busybox));
  cpio.file("kovra-guest", 0755, slurp(guest_program));
  std::set<std::string> packed;
  for (const auto& program : programs) {
    if (!fs::exists(program)) return std::unexpected(fmt::format("program {} not found", program.string()));
    auto needs = runtime_files(program);
    if (!needs) return std::unexpected(needs.error());
    std::vector<fs::path> all{program};
    all.insert(all.end(), needs->begin(), needs->end());
    for (const auto& file : all) {
      // Programs often share libraries such as the C library, and each path is packed once.
      // Reading follows symbolic links, so a linked library becomes a regular file under the name
      // the loader asks for.
      if (!packed.insert(file.string()).second) continue;
      add_with_dirs(cpio, dirs, file, 0755, slurp(file));
    }
  }
  for (const auto& file : files) {
    if (fs::exists(file) && packed.insert(file.string()).second) add_with_dirs(cpio, dirs, file, 0644, slurp(file));
  }
  std::string load;
  for (const auto& m : modules) {
    if (builtin.contains(m)) continue;
    auto f = found.find(m);
    if (f == found.end())
      return std::unexpected(fmt::format("module {}.ko not found under {} (compressed modules are not supported)", m,
                                         tools.modules_dir.string()));
    cpio.file(fmt::format("lib/modules/{}.ko", m), 0644, slurp(f->second));
    // A failed insmod does not stop the boot; it prints a report line that guest_lines returns, so
    // the host can see the cause.
    load += fmt::format("/bin/busybox insmod /lib/modules/{0}.ko || echo 'KOVRA-GUEST result fail insmod {0}'\n", m);
  }
  // The kernel command line is wrapped in spaces so that a mode matches as a whole word even at
  // either end. The final loop also keeps init alive, since the kernel panics when its first
  // process exits.
  cpio.file("init", 0755,
            "#!/bin/busybox sh\n"
            "/bin/busybox mount -t proc proc /proc\n"
            "/bin/busybox mount -t sysfs sysfs /sys\n"
            "/bin/busybox mount -t devtmpfs devtmpfs /dev\n" +
                load +
                "/kovra-guest\n"
                "echo \"KOVRA-GUEST exit $?\"\n"
                // The by-disk mode (also the mode when none is named) never powers off.
                "case \" $(/bin/busybox cat /proc/cmdline) \" in\n"
                "  *' kovra.mode=by-disk '*) ;;\n"
                "  *' kovra.mode='*) /bin/busybox poweroff -f ;;\n"
                "esac\n"
                "while :; do /bin/busybox sleep 3600; done\n");
  const fs::path out = dir / "initramfs.cpio";
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  const std::string bytes = cpio.finish();
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) return std::unexpected(fmt::format("write {}", out.string()));
  return out;
}

std::expected<std::unique_ptr<Guest>, std::string> Guest::start(const GuestTools& tools, const fs::path& initramfs,
                                                                const GuestOptions& o) {
  // The memory is a shared memfd because a vhost-user back end maps the guest's RAM into its own
  // process, and its size must equal the -m value. With panic=-1 the kernel reboots at once on a
  // panic, and -no-reboot turns that into QEMU's exit, so a crashed guest ends the waits early
  // instead of using up the deadline.
  std::vector<std::string> argv = {
      tools.qemu.string(), "-nodefaults", "-machine", "q35,accel=tcg", "-cpu", "max", "-smp", std::to_string(o.smp),
      "-m", fmt::format("{}M", o.mem_mib), "-object",
      fmt::format("memory-backend-memfd,id=mem,size={}M,share=on", o.mem_mib), "-numa", "node,memdev=mem", "-kernel",
      tools.kernel.string(), "-initrd", initramfs.string(), "-append",
      "console=ttyS0 panic=-1 quiet " + o.args, "-display", "none", "-serial", "stdio", "-no-reboot"};
  // When both kinds of disk are set the socket wins; with neither, the guest boots without a disk.
  if (!o.vhost_socket.empty()) {
    for (const char* a : {"-chardev"}) argv.push_back(a);
    argv.push_back("socket,id=c0,path=" + o.vhost_socket + (o.reconnect ? ",reconnect=1" : ""));
    argv.push_back("-device");
    argv.push_back("vhost-user-blk-pci,chardev=c0,num-queues=1");
  } else if (!o.disk_file.empty()) {
    argv.push_back("-drive");
    argv.push_back(fmt::format("file={},format=raw,if=none,id=d0,cache=none,aio=io_uring", o.disk_file));
    argv.push_back("-device");
    argv.push_back("virtio-blk-pci,drive=d0");
  }
  int pipefd[2];
  // Close-on-exec keeps the write end out of QEMU, which would otherwise hold its own input open
  // and never see it end. The read end survives as standard input because dup2 clears the flag on
  // the copy.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  std::unique_ptr<Guest> g(new Guest());
  g->log_ = o.log;
  // Set before the launch, so QEMU's start and the guest's boot count against it.
  g->deadline_ = std::chrono::steady_clock::now() + o.deadline;
  auto pid = spawn(argv, pipefd[0], o.log);
  ::close(pipefd[0]);
  if (!pid) {
    ::close(pipefd[1]);
    // The Guest destroyed on this return still has no pid and no input, so its destructor does
    // nothing; that is why the write end is closed by hand above.
    return std::unexpected(pid.error());
  }
  g->pid_ = *pid;
  g->input_ = pipefd[1];
  return g;
}

Guest::~Guest() {
  if (input_ >= 0) ::close(input_);
  // Once status_ is set the child has been reaped and its pid may be in use by another process, so
  // it must not be signalled.
  if (status_ < 0 && pid_ > 0) kill_and_reap(pid_);
}

std::string Guest::serial() const { return slurp(log_); }

// Returns true when there is no child left to wait for, and can be called again after that without
// harm. False means QEMU is still running or the wait failed.
bool Guest::reap(bool block) {
  if (status_ >= 0 || pid_ <= 0) return true;
  int st;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // Follows the shell's convention: an exit code is kept as it is and a death by signal becomes
  // 128 plus its number, so SIGKILL (9) gives 137. Both are zero or more, which is what marks the
  // child as reaped.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ::kill(-pid_, SIGKILL);  // anything QEMU left in its group
  return true;
}

// Searches the whole log from its start each time, so text printed before the call counts, and
// waiting twice for the same text returns at once the second time.
bool Guest::wait_for(std::string_view needle) {
  for (;;) {
    if (serial().find(needle) != std::string::npos) return true;
    // The log is read once more because QEMU may have written the text between the search above
    // and its exit.
    if (!alive()) return serial().find(needle) != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
}

// More than a query: it collects the exit status and enforces the deadline. Reaping comes first,
// so a QEMU that ended by itself keeps its real status even when the deadline has passed.
bool Guest::alive() {
  if (reap(false)) return false;
  if (std::chrono::steady_clock::now() < deadline_) return true;
  kill_and_reap(pid_);
  // Any value of zero or more would do to mark the child as reaped; killed_ is what tells this
  // case from a real exit status of 255.
  status_ = 255;
  killed_ = true;
  return false;
}

void Guest::send_line(std::string_view line) {
  std::string s(line);
  // The guest's console hands input over by the line, so a reader there gets the text once the
  // newline arrives.
  s.push_back('\n');
  if (input_ >= 0) [[maybe_unused]] auto n = ::write(input_, s.data(), s.size());
}

int Guest::wait_exit() {
  while (alive()) std::this_thread::sleep_for(50ms);
  // Only a kill at the deadline gives -1. A QEMU ended by a signal from elsewhere gives 128 plus
  // the signal's number.
  return killed_ ? -1 : status_;
}

std::expected<std::unique_ptr<ReferenceExport>, std::string> ReferenceExport::start(const GuestTools& tools,
                                                                                    const fs::path& file,
                                                                                    const fs::path& socket,
                                                                                    const fs::path& log) {
  std::vector<std::string> argv = {
      tools.storage_daemon.string(), "--blockdev",
      fmt::format("driver=file,node-name=f0,filename={},cache.direct=on,aio=io_uring", file.string()), "--export",
      fmt::format("type=vhost-user-blk,id=e0,node-name=f0,addr.type=unix,addr.path={},writable=on", socket.string())};
  auto pid = spawn(argv, -1, log);
  if (!pid) return std::unexpected(pid.error());
  std::unique_ptr<ReferenceExport> r(new ReferenceExport());
  r->pid_ = *pid;
  // The daemon gives no other sign of being ready, so the socket's appearance is polled for: 200
  // rounds of 25 ms, about 5 seconds.
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(socket)) return r;
    std::this_thread::sleep_for(25ms);
  }
  // The log is read into the message first; then r goes out of scope and its destructor kills the
  // daemon.
  return std::unexpected(fmt::format("qemu-storage-daemon made no socket: {}", slurp(log)));
}

// Nothing else reaps the daemon, so its pid is still its own here and needs no status check as in
// Guest.
ReferenceExport::~ReferenceExport() { kill_and_reap(pid_); }

// The tag may stand anywhere in a line, and a last line without a newline counts too. From
// "KOVRA-GUEST exit 0\r\n" the 7 characters after the 12 of the tag are taken, and dropping the
// carriage return the serial console adds leaves "exit 0".
std::vector<std::string> guest_lines(std::string_view serial) {
  std::vector<std::string> out;
  constexpr std::string_view kTag = "KOVRA-GUEST ";
  size_t at = 0;
  while ((at = serial.find(kTag, at)) != std::string_view::npos) {
    size_t end = serial.find('\n', at);
    std::string line(serial.substr(at + kTag.size(), end == std::string_view::npos ? std::string_view::npos
                                                                                    : end - at - kTag.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    out.push_back(std::move(line));
    // The search goes on right after the tag rather than after the line, so a second tag on the
    // same line starts a report of its own.
    at += kTag.size();
  }
  return out;
}

// Words without "=" are skipped, and only the first "=" splits, so "a=b=c" gives "a" the value
// "b=c". When a key comes twice the later value stays. Values cannot hold spaces, since words are
// split at white space.
std::map<std::string, std::string> fields(std::string_view line) {
  std::map<std::string, std::string> out;
  std::stringstream ss{std::string(line)};
  std::string word;
  while (ss >> word) {
    auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

}  // namespace kovra::testing
