// The platform on Linux and other POSIX systems.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dialog.h"
#include "platform.h"

extern char** environ;

namespace velkor {
namespace {

// One system call moves at most this much, so that huge buffers go through
// in several calls on every kernel.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Signals whose default action would end the run part way: SIGPIPE when
// standard error has no reader left, SIGXFSZ when a write meets the file-size
// limit.  Ignored, they turn into a failed write (EPIPE, EFBIG) that the run
// handles like any other.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

// The kernel marks the name of a program whose file was deleted or replaced
// while it ran.
constexpr char kDeletedMark[] = " (deleted)";

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// File actions for posix_spawn, destroyed on every path.
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_;
};

// Spawn attributes for posix_spawn, destroyed on every path.  The helper gets
// the default action back for the signals this process ignores, and starts
// with no signal blocked, whatever velkor was started with.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    initialized_ = ::posix_spawnattr_init(&attributes_) == 0;
    if (!initialized_) return;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : kIgnoredSignals) sigaddset(&defaults, number);
    sigaddset(&defaults, SIGCHLD);
    sigset_t none;
    sigemptyset(&none);
    ok_ =
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
        ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
        ::posix_spawnattr_setflags(
            &attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  }
  ~SpawnAttributes() {
    if (initialized_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool initialized_ = false;
  bool ok_ = false;
};

// A descriptor that is closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Hands all `size` bytes of `data` to `put`, a write, pwrite or send of at
// most kMaxTransfer bytes that returns the bytes it took, again after partial
// and interrupted transfers.  False when `put` fails before the end.
template <typename Put>
bool PutAll(const char* data, std::size_t size, Put put) {
  while (size > 0) {
    ssize_t n = put(data, std::min(size, kMaxTransfer));
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing would loop for ever; the system takes it as full.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

long long NowMs() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// What became of one box.
enum class Dialog {
  kShown,          // shown, and closed by the user
  kNotShown,       // the helper failed, or ended before the user closed it
  kDisplayFailed,  // the display cannot be opened, or never answered
};

// How far the helper got within its time.
enum class Handover { kShown, kEnded, kTimedOut };

// Sends all of `text` to the helper's socket, ends the sending side (the
// helper reads its text to the end) and waits for the byte the helper sends
// once its box is on the screen, all before `deadline`.  Nothing blocks: a
// helper stuck before it reads, or in a display that never answers, costs no
// more than the time left.  MSG_NOSIGNAL turns a helper gone into an error
// instead of a SIGPIPE that would end the run.
Handover SendAndAwaitShown(int fd, const std::string& text,
                           long long deadline) {
  std::size_t sent = 0;
  bool all_sent = false;
  for (;;) {
    if (!all_sent && sent == text.size()) {
      ::shutdown(fd, SHUT_WR);
      all_sent = true;
    }
    const long long left = deadline - NowMs();
    if (left <= 0) return Handover::kTimedOut;
    pollfd ready = {fd, static_cast<short>(all_sent ? POLLIN : POLLOUT), 0};
    int n = ::poll(&ready, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Handover::kEnded;
    if (n == 0) return Handover::kTimedOut;
    if (all_sent) {
      // The byte, or the end of a helper that never showed its box.
      char byte;
      ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return got == 1 ? Handover::kShown : Handover::kEnded;
    }
    ssize_t put = ::send(fd, text.data() + sent,
                         std::min(text.size() - sent, kMaxTransfer),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put <= 0) return Handover::kEnded;
    sent += static_cast<std::size_t>(put);
  }
}

// Runs the dialog helper `program` for one box, by the protocol of dialog.h.
// The title goes as its argument; the text, which may be longer than the
// system lets one argument be, goes to its standard input, a socket.  It
// inherits nothing else of velkor's: its output goes to /dev/null (velkor
// prints nothing but the boxes it cannot show) and every other descriptor is
// closed in it, so that a pipe velkor was given is not held open by a box.
// The box counts as shown only when its byte arrived within the time limit
// and the helper then ended with kDialogShown.
Dialog RunDialog(const std::string& program, const std::string& title,
                 const std::string& text) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return Dialog::kNotShown;
  }
  Descriptor ours(ends[0]);
  Descriptor input(ends[1]);
  SpawnActions actions;
  SpawnAttributes attributes;
  // The standard-descriptor guard keeps 0 to 2 open, so the socket is above
  // them and the dup2 below cannot be undone by the opens that follow it.
  if (!actions.ok() || !attributes.ok() ||
      ::posix_spawn_file_actions_adddup2(actions.get(), input.get(),
                                         STDIN_FILENO) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO,
                                         "/dev/null", O_WRONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO,
                                         "/dev/null", O_WRONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addclosefrom_np(actions.get(),
                                                 STDERR_FILENO + 1) != 0) {
    return Dialog::kNotShown;
  }
  char* argv[] = {const_cast<char*>(program.c_str()),
                  const_cast<char*>(title.c_str()), nullptr};
  const long long deadline = NowMs() + kDialogAppearMilliseconds;
  pid_t pid;
  if (::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                    argv, environ) != 0) {
    return Dialog::kNotShown;
  }
  input.Close();
  Handover handover = SendAndAwaitShown(ours.get(), text, deadline);
  int status = 0;
  pid_t waited = 0;
  // A helper that hung up without showing its box is about to end; it gets
  // what is left of its time to do so.
  while (handover == Handover::kEnded && waited == 0) {
    waited = ::waitpid(pid, &status, WNOHANG);
    if (waited < 0 && errno == EINTR) waited = 0;
    if (waited == 0 && NowMs() >= deadline) handover = Handover::kTimedOut;
    if (waited == 0) ::usleep(10000);
  }
  if (handover == Handover::kTimedOut) ::kill(pid, SIGKILL);
  while (waited <= 0) {
    waited = ::waitpid(pid, &status, 0);
    if (waited < 0 && errno != EINTR) break;
  }
  const bool exited = waited == pid && WIFEXITED(status);
  if (handover == Handover::kTimedOut ||
      (exited && WEXITSTATUS(status) == kDialogNoDisplay)) {
    return Dialog::kDisplayFailed;
  }
  // A helper that ended well without sending the byte never had its box on
  // the screen: the user has not seen the text.
  return handover == Handover::kShown && exited &&
                 WEXITSTATUS(status) == kDialogShown
             ? Dialog::kShown
             : Dialog::kNotShown;
}

// Writes all `size` bytes at `position`, continuing after partial and
// interrupted writes.
bool WriteAllAt(int fd, const char* data, std::size_t size, off_t position) {
  return PutAll(data, size, [fd, &position](const char* p, std::size_t n) {
    ssize_t written = ::pwrite(fd, p, n, position);
    if (written > 0) position += written;
    return written;
  });
}

// Writes all of `text` to a descriptor, as far as the descriptor lets it.
void WriteAllTo(int fd, const std::string& text) {
  PutAll(text.data(), text.size(),
         [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

// Opens the null device on each of standard input, output and error that the
// process was started without (cron, daemons and some launchers close them).
// Else the first file the run opens would take the lowest free number, and a
// message written to standard error would land inside a target.  Where the
// null device cannot be opened, the root folder holds the place: it can be
// neither read nor written as a file.
void OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are open, so the open takes this one.
    int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

// Where bytes are kept, for telling aliases apart: a block device by its
// number, or a file of a file system by its device and inode.
struct Storage {
  bool is_device;
  dev_t device;
  ino_t inode;
  bool operator==(const Storage&) const = default;
};

// Stacks of devices deeper than this are not followed (nor loops).
constexpr int kMaxStorageDepth = 16;

bool Contains(const std::vector<Storage>& list, const Storage& one) {
  return std::find(list.begin(), list.end(), one) != list.end();
}

// The storage that is a file's own bytes: the device itself for a block
// device, else the inode.
Storage Own(const struct stat& st) {
  return S_ISBLK(st.st_mode) ? Storage{true, st.st_rdev, 0}
                             : Storage{false, st.st_dev, st.st_ino};
}

// The folder sysfs keeps for block device `device`, whether or not it is
// one ("/sys/dev/block/8:1").
std::string SysBlock(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" +
         std::to_string(minor(device));
}

// The first line of a small file, empty when it cannot be read.
std::string FirstLine(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char text[4096];
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return "";
  std::string line(text, static_cast<std::size_t>(n));
  return line.substr(0, line.find('\n'));
}

// Reads the decimal number at the start of `text` and moves `text` past it,
// as the C library's "%u" reads one: blanks skipped, a sign allowed (a minus
// wraps the number round), a number too large for unsigned long taken as its
// largest and cut to unsigned int.  False when no digit comes.  (sscanf would
// link the C library's whole scanf and floating-point parsers for this.)
bool ReadUnsigned(std::string_view& text, unsigned int& value) {
  std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return false;
  const bool minus = text[at] == '-';
  if (minus || text[at] == '+') ++at;
  unsigned long number = 0;
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data() + at, end, number);
  if (error == std::errc::invalid_argument) return false;
  if (error == std::errc::result_out_of_range) {
    number = ULONG_MAX;
  } else if (minus) {
    number = -number;
  }
  value = static_cast<unsigned int>(number);
  text.remove_prefix(static_cast<std::size_t>(next - text.data()));
  return true;
}

// The device number sysfs writes as "major:minor" into `path`, 0 when none.
dev_t DeviceIn(const std::string& path) {
  const std::string line = FirstLine(path);
  std::string_view text = line.c_str();  // up to a NUL, as a C string ends
  unsigned int high = 0, low = 0;
  if (!ReadUnsigned(text, high) || text.empty() || text.front() != ':') {
    return 0;
  }
  text.remove_prefix(1);
  return ReadUnsigned(text, low) ? makedev(high, low) : 0;
}

// The disk a partition belongs to, or the device itself.
dev_t WholeDisk(dev_t device) {
  const std::string dir = SysBlock(device);
  if (::access((dir + "/partition").c_str(), F_OK) != 0) return device;
  // The link leads into the disk's own folder, whose "dev" is the disk's.
  dev_t disk = DeviceIn(dir + "/../dev");
  return disk != 0 ? disk : device;
}

void CollectStorage(const struct stat& st, std::vector<Storage>& out,
                    int depth);

// Adds block device `device` and all it keeps its bytes in: its disk, the
// backing file of a loop device, the devices under a mapped or RAID device.
void CollectDevice(dev_t device, std::vector<Storage>& out, int depth) {
  const Storage own{true, device, 0};
  if (depth > kMaxStorageDepth || Contains(out, own)) return;
  out.push_back(own);
  const std::string dir = SysBlock(device);
  const dev_t disk = WholeDisk(device);
  if (disk != device) CollectDevice(disk, out, depth + 1);
  std::string backing = FirstLine(dir + "/loop/backing_file");
  struct stat st;
  if (!backing.empty() && ::stat(backing.c_str(), &st) == 0) {
    CollectStorage(st, out, depth + 1);
  }
  if (DIR* slaves = ::opendir((dir + "/slaves").c_str())) {
    while (dirent* entry = ::readdir(slaves)) {
      if (entry->d_name[0] == '.') continue;
      dev_t under = DeviceIn(dir + "/slaves/" + entry->d_name + "/dev");
      if (under != 0) CollectDevice(under, out, depth + 1);
    }
    ::closedir(slaves);
  }
}

// Adds every storage that holds the bytes of the file `st` describes: the
// file itself and, for a file of a file system on a block device, that
// device and what it stands on.
void CollectStorage(const struct stat& st, std::vector<Storage>& out,
                    int depth) {
  if (S_ISBLK(st.st_mode)) {
    CollectDevice(st.st_rdev, out, depth);
    return;
  }
  const Storage own = Own(st);
  if (depth > kMaxStorageDepth || Contains(out, own)) return;
  out.push_back(own);
  // Anonymous devices (tmpfs, overlayfs, FUSE, NFS) have no folder here.
  if (::access(SysBlock(st.st_dev).c_str(), F_OK) == 0) {
    CollectDevice(st.st_dev, out, depth + 1);
  }
}

class PosixPlatform : public Platform {
 public:
  PosixPlatform(int argc, char** argv) : argc_(argc), argv_(argv) {
    OpenStandardDescriptors();
    for (int number : kIgnoredSignals) ::signal(number, SIG_IGN);
    // Started with SIGCHLD ignored (some shells and daemons pass that on),
    // the helper would be reaped unasked and its exit code lost: every box
    // shown would look failed and be written to standard error as well.
    ::signal(SIGCHLD, SIG_DFL);
  }

  // Built on demand from main()'s own array: a run takes them once, and a
  // long list is then copied only once.
  std::vector<std::string> Arguments() override {
    std::vector<std::string> arguments;
    arguments.reserve(argc_ > 1 ? static_cast<std::size_t>(argc_ - 1) : 0);
    for (int i = 1; i < argc_; ++i) {
      if (argv_[i] && argv_[i][0]) arguments.emplace_back(argv_[i]);
    }
    return arguments;
  }

  std::string ExecutableName() override {
    FindExecutable();
    return executable_;
  }

  bool FileExists(const std::string& name) override {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }

  // Non-blocking, so that a FIFO or device never holds the run; the flag does
  // nothing to regular files.
  FileHandle OpenRead(const std::string& name) override {
    return Open(name, O_RDONLY);
  }

  // Nothing here keeps a writer out in the first place.
  FileHandle OpenReadShared(const std::string& name) override {
    return Open(name, O_RDONLY);
  }

  FileHandle OpenWrite(const std::string& name) override {
    return Open(name, O_WRONLY);
  }

  std::int64_t SeekEnd(FileHandle file) override {
    off_t end = ::lseek(static_cast<int>(file), 0, SEEK_END);
    return end < 0 ? -1 : static_cast<std::int64_t>(end);
  }

  bool SeekTo(FileHandle file, std::int64_t position) override {
    return ::lseek(static_cast<int>(file), static_cast<off_t>(position),
                   SEEK_SET) == static_cast<off_t>(position);
  }

  std::int64_t Read(FileHandle file, void* data, std::size_t size) override {
    for (;;) {
      ssize_t n =
          ::read(static_cast<int>(file), data, std::min(size, kMaxTransfer));
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? -1 : static_cast<std::int64_t>(n);
    }
  }

  // One call where a seek and a read would take two: a check reads a few
  // bytes of each target, a thousand times a run.
  std::int64_t ReadAt(FileHandle file, std::int64_t position, void* data,
                      std::size_t size) override {
    for (;;) {
      ssize_t n =
          ::pread(static_cast<int>(file), data, std::min(size, kMaxTransfer),
                  static_cast<off_t>(position));
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? -1 : static_cast<std::int64_t>(n);
    }
  }

  bool WriteAt(FileHandle file, std::int64_t position, const void* data,
               std::size_t size) override {
    return WriteAllAt(static_cast<int>(file), static_cast<const char*>(data),
                      size, static_cast<off_t>(position));
  }

  // copy_file_range copies inside the kernel, sharing blocks where the file
  // system can.  It refuses between file systems (a 6.18 kernel still
  // answers EXDEV from a tmpfs to an ext4), special files, ranges that
  // overlap in one file, and where the call is missing.
  std::int64_t SystemCopy(FileHandle from, std::int64_t from_position,
                          FileHandle to, std::int64_t to_position,
                          std::int64_t size) override {
    off_t in_at = static_cast<off_t>(from_position);
    off_t out_at = static_cast<off_t>(to_position);
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(size, static_cast<std::int64_t>(kMaxTransfer)));
    for (;;) {
      ssize_t n = ::copy_file_range(static_cast<int>(from), &in_at,
                                    static_cast<int>(to), &out_at, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                       errno == EOPNOTSUPP || errno == ETXTBSY || errno == EPERM
                   ? kCopyNotHere
                   : kCopyFailed;
      }
      return n == 0 ? kCopyClaimsEnd : static_cast<std::int64_t>(n);
    }
  }

  // FICLONERANGE never falls back to copying bytes: it shares the whole
  // range or refuses (EOPNOTSUPP, EXDEV, EINVAL for overlap or alignment).
  bool CloneRange(FileHandle from, std::int64_t from_position, FileHandle to,
                  std::int64_t to_position, std::int64_t size) override {
    file_clone_range range = {};
    range.src_fd = static_cast<std::int64_t>(from);
    range.src_offset = static_cast<std::uint64_t>(from_position);
    range.src_length = static_cast<std::uint64_t>(size);
    range.dest_offset = static_cast<std::uint64_t>(to_position);
    int result;
    do {
      result = ::ioctl(static_cast<int>(to), FICLONERANGE, &range);
    } while (result != 0 && errno == EINTR);
    return result == 0;
  }

  bool SharesStorageShifted(FileHandle source, FileHandle target) override {
    struct stat s, t;
    if (::fstat(static_cast<int>(source), &s) != 0 ||
        ::fstat(static_cast<int>(target), &t) != 0) {
      return false;
    }
    // One file under two names keeps its positions.
    if (Own(s) == Own(t) && !S_ISBLK(s.st_mode)) return false;
    if (S_ISBLK(s.st_mode) && S_ISBLK(t.st_mode) &&
        WholeDisk(s.st_rdev) == WholeDisk(t.st_rdev)) {
      return true;
    }
    std::vector<Storage> under_source, under_target;
    CollectStorage(s, under_source, 0);
    CollectStorage(t, under_target, 0);
    return Contains(under_target, Own(s)) || Contains(under_source, Own(t));
  }

  bool SameFile(FileHandle a, FileHandle b) override {
    struct stat sa, sb;
    return ::fstat(static_cast<int>(a), &sa) == 0 &&
           ::fstat(static_cast<int>(b), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  }

  void Close(FileHandle file) override { ::close(static_cast<int>(file)); }

  void ShowMessage(const std::string& title, const std::string& text) override {
    if (!ShowDialog(title, text)) {
      WriteAllTo(STDERR_FILENO, title + ": " + text + "\n");
    }
  }

  void EndProcess(int code) override { std::exit(code); }

 private:
  static FileHandle Open(const std::string& name, int mode) {
    int fd;
    do {
      fd = ::open(name.c_str(), mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? kNoFile : fd;
  }

  // The box runs in a helper program rather than in this process: velkor
  // then links no GUI library and starts as fast without a display, and a
  // toolkit that exits its process when the display goes away ends only the
  // helper, never the run.  Without a display (neither an X11 nor a Wayland
  // one named), or without a helper that reports the box shown, the caller
  // falls back to standard error.  A display that could not be opened, or
  // did not answer in time, is not tried again in this run: each later
  // message would cost as much again.
  bool ShowDialog(const std::string& title, const std::string& text) {
    if (display_failed_) return false;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !display[0]) && (!wayland || !wayland[0])) return false;
    FindExecutable();
    // Next to the executable first, so that a build folder uses its own
    // helper even where another is installed; then where an install beside
    // this executable put it, whatever its prefix; then where an install
    // under the configured prefix put it.
    const std::string installed_beside =
        executable_dir_.empty()
            ? std::string()
            : executable_dir_ + "/" + VELKOR_DIALOG_RELATIVE_DIR;
    for (const std::string& dir :
         {executable_dir_, installed_beside, std::string(VELKOR_DIALOG_DIR)}) {
      if (dir.empty()) continue;
      std::string program = dir + "/" + kDialogProgram;
      if (::access(program.c_str(), X_OK) == 0) {
        const Dialog outcome = RunDialog(program, title, text);
        if (outcome == Dialog::kDisplayFailed) display_failed_ = true;
        return outcome == Dialog::kShown;
      }
    }
    return false;
  }

  // Where the executable lives is only needed for a message, so a run that
  // shows none never asks.  The kernel adds " (deleted)" to the name of a
  // program whose file went while it ran (a package upgrade during a long
  // copy); the file's link count tells that mark from a name that ends so.
  void FindExecutable() {
    if (!executable_.empty()) return;
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof path) {
      std::string full(path, static_cast<std::size_t>(n));
      struct stat st;
      if (full.ends_with(kDeletedMark) && ::stat("/proc/self/exe", &st) == 0 &&
          st.st_nlink == 0) {
        full.resize(full.size() - (sizeof kDeletedMark - 1));
      }
      executable_ = BaseName(full);
      executable_dir_ = DirName(full);
    } else {
      executable_ = argc_ > 0 && argv_[0] ? BaseName(argv_[0]) : "";
    }
    if (executable_.empty()) executable_ = "velkor";
  }

  int argc_;
  char** argv_;
  std::string executable_;
  std::string executable_dir_;   // empty when /proc/self/exe is unreadable
  bool display_failed_ = false;  // no box could be shown on it in this run
};

}  // namespace

std::unique_ptr<Platform> NewSystemPlatform(int argc, char** argv) {
  return std::make_unique<PosixPlatform>(argc, argv);
}

}  // namespace velkor
