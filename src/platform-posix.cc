// The platform on Linux and other POSIX systems.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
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
  /// Gives up the descriptor without closing it: the caller closes it.
  int Release() { return std::exchange(fd_, -1); }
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

// The end of a range that runs to the end of what holds it.
constexpr std::int64_t kToTheEnd = std::numeric_limits<std::int64_t>::max();

// A part of one side's bytes as one storage keeps them: the storage's bytes
// [begin, end) are the side's bytes at those positions less `shift`.  Not
// exact where the mapping is not known (a mapped device, a file whose file
// system does not say where its bytes lie, blocks a write may yet allocate):
// then any of the side's bytes may be anywhere in [begin, end).
struct Piece {
  Storage where;
  std::int64_t begin;
  std::int64_t end;
  std::int64_t shift;
  bool exact;
  // The file system whose file's extents put the piece here, empty where
  // none did: two files of one file system may share blocks (reflinks) and
  // still be two files, each written apart from the other.
  std::string file_system;
};

// What the coarse walk found under the whole of one device, kept for the
// other side: both sides often lie on one disk.
struct Known {
  dev_t device;
  std::string file_system;
  std::vector<Piece> pieces;
  bool unknown;
  bool unproven;
  bool exists;
};

// Everything that keeps one side's bytes, as far as the system shows it.
struct Side {
  bool is_target;  // its writes may allocate blocks anywhere free
  bool precise;    // files' extents read (FIEMAP), else whole devices
  std::vector<Piece> pieces;
  bool unknown = false;  // some storage under it cannot be told
  // An overlayfs file whose real file could not be proven: its bytes are
  // somewhere, but only a device or a loop's backing file can hold them
  // under the other side.
  bool unproven = false;
  std::vector<Known>* known = nullptr;  // shared by the two sides
};

// Stacks of devices deeper than this are not followed (nor loops).
constexpr int kMaxStorageDepth = 16;

// The folder sysfs keeps for block device `device`, whether or not it is
// one ("/sys/dev/block/8:1").
std::string SysBlock(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" +
         std::to_string(minor(device));
}

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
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

// The whole of a text file of the kernel's, empty when it cannot be read.
std::string WholeText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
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

// The number sysfs writes into `path` (decimal, blanks before it), -1 when
// none.
std::int64_t NumberIn(const std::string& path) {
  const std::string line = FirstLine(path);
  std::string_view text = line.c_str();
  const std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return -1;
  text.remove_prefix(at);
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = -1;
  const auto [next, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() ? value : -1;
}

// A device number as the kernel encodes it for user space in 64 bits
// (new_encode_dev): minor bits 0-7, major bits 8-19, minor bits 20 on.
dev_t KernelDevice(std::uint64_t encoded) {
  return makedev(static_cast<unsigned int>((encoded & 0xfff00) >> 8),
                 static_cast<unsigned int>((encoded & 0xff) |
                                           ((encoded >> 12) & 0xfff00)));
}

// Opens block device `device` for reading, by the node its sysfs folder
// names, and only where that node is this device.  -1 where it cannot.
int OpenDevice(dev_t device) {
  const std::string text = WholeText(SysBlock(device) + "/uevent");
  const std::size_t at = text.find("DEVNAME=");
  if (at == std::string::npos) return -1;
  const std::size_t end = text.find('\n', at);
  const std::string node = "/dev/" + text.substr(at + 8, end - at - 8);
  int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 &&
      (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A mount's text unescaped: the kernel writes " ", tab, line feed, "\" and
// the overlay's separators as "\" and three octal digits, or "\:".
std::string Unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' &&
        text[i + 1] <= '7') {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits `text` at each `separator` that no "\" escapes.
std::vector<std::string> SplitUnescaped(const std::string& text,
                                        char separator) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      parts.back() += text.substr(i, 2);
      ++i;
    } else if (text[i] == separator) {
      parts.emplace_back();
    } else {
      parts.back() += text[i];
    }
  }
  return parts;
}

// The extents FIEMAP gives for the bytes [begin, end) of `fd`, written out
// first; false where the file system does not say, or says too much to
// compare.
bool ExtentsOf(int fd, std::int64_t begin, std::int64_t end,
               std::vector<fiemap_extent>& extents) {
  constexpr unsigned kExtents = 64;
  constexpr std::size_t kMostCompared = 4096;
  alignas(
      fiemap) char buffer[sizeof(fiemap) + kExtents * sizeof(fiemap_extent)];
  fiemap& map = *reinterpret_cast<fiemap*>(buffer);
  extents.clear();
  for (std::int64_t at = begin; at < end;) {
    std::memset(buffer, 0, sizeof buffer);
    map.fm_start = static_cast<std::uint64_t>(at);
    map.fm_length = static_cast<std::uint64_t>(end - at);
    map.fm_flags = FIEMAP_FLAG_SYNC;
    map.fm_extent_count = kExtents;
    if (::ioctl(fd, FS_IOC_FIEMAP, &map) != 0) return false;
    if (map.fm_mapped_extents == 0) break;
    extents.insert(extents.end(), map.fm_extents,
                   map.fm_extents + map.fm_mapped_extents);
    const fiemap_extent& last = extents.back();
    if ((last.fe_flags & FIEMAP_EXTENT_LAST) ||
        extents.size() > kMostCompared) {
      break;
    }
    at = static_cast<std::int64_t>(last.fe_logical + last.fe_length);
  }
  return extents.size() <= kMostCompared;
}

bool SameExtents(const std::vector<fiemap_extent>& a,
                 const std::vector<fiemap_extent>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const fiemap_extent& x, const fiemap_extent& y) {
                      return x.fe_logical == y.fe_logical &&
                             x.fe_physical == y.fe_physical &&
                             x.fe_length == y.fe_length &&
                             x.fe_flags == y.fe_flags;
                    });
}

// The redirect overlayfs keeps on an upper directory or metacopy file that
// was renamed: its name in the layers below, absolute from their root or
// relative to its parent there.  Empty where there is none or it cannot be
// read.
std::string RedirectOf(const std::string& path) {
  char value[4096];
  const ssize_t n = ::lgetxattr(path.c_str(), "trusted.overlay.redirect", value,
                                sizeof value);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : "";
}

// Opens, for reading, the real file that holds the bytes [begin, end) of
// `fd`, a file of an overlayfs, -1 where none is proven.  Overlay shows no
// identity of its layers' files, and the layers' names in mountinfo may
// mislead (relative to a folder the mounter was in, renamed since, a folder
// renamed in the view, a file whose data stayed below a copied-up inode):
// the names, and the redirects the upper layer keeps, give candidates, and
// one is taken only where the extents FIEMAP shows through the overlay,
// which passes it to the file holding the data, are that file's own.
int OverlayLayerFile(int fd, std::int64_t begin, std::int64_t end) {
  char link[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link,
                         sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return -1;
  const std::string path(link, static_cast<std::size_t>(n));
  std::string best_mount, best_root;
  std::vector<std::string> best_upper, best_lower;
  const std::string mounts = WholeText("/proc/self/mountinfo");
  for (std::size_t start = 0; start < mounts.size();) {
    std::size_t stop = mounts.find('\n', start);
    if (stop == std::string::npos) stop = mounts.size();
    const std::string line = mounts.substr(start, stop - start);
    start = stop + 1;
    const std::vector<std::string> fields = SplitUnescaped(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4 || dash[1] != "overlay") {
      continue;
    }
    const std::string mount = Unescaped(fields[4]);
    const bool under =
        mount == "/" ||
        (path.starts_with(mount) &&
         (path.size() == mount.size() || path[mount.size()] == '/'));
    if (!under || mount.size() < best_mount.size()) continue;
    std::vector<std::string> upper, lower;
    for (const std::string& option : SplitUnescaped(dash[3], ',')) {
      if (option.starts_with("upperdir=")) {
        upper.push_back(Unescaped(option.substr(9)));
      } else if (option.starts_with("lowerdir+=")) {
        lower.push_back(Unescaped(option.substr(10)));
      } else if (option.starts_with("lowerdir=")) {
        for (const std::string& dir : SplitUnescaped(option.substr(9), ':')) {
          lower.push_back(Unescaped(dir));
        }
      }
    }
    best_mount = mount;
    best_root = Unescaped(fields[3]);
    best_upper = upper;
    best_lower = lower;
  }
  if (best_upper.empty() && best_lower.empty()) return -1;
  std::string inside = path.substr(best_mount == "/" ? 0 : best_mount.size());
  if (best_root != "/") inside = best_root + inside;
  // The name below the upper layer: each renamed folder (or file) on the
  // way carries the name it had there.
  std::string below = inside;
  if (!best_upper.empty()) {
    std::string walked, moved;
    for (std::size_t at = 1; at <= inside.size();) {
      std::size_t next = inside.find('/', at);
      if (next == std::string::npos) next = inside.size();
      const std::string part = inside.substr(at, next - at);
      walked += "/" + part;
      const std::string redirect = RedirectOf(best_upper.front() + walked);
      if (redirect.starts_with("/")) {
        moved = redirect;
      } else {
        moved += "/" + (redirect.empty() ? part : redirect);
      }
      at = next + 1;
    }
    below = moved;
  }
  std::vector<std::string> candidates;
  for (const std::string& layer : best_upper)
    candidates.push_back(layer + inside);
  for (const std::string& layer : best_lower) {
    candidates.push_back(layer + below);
    if (below != inside) candidates.push_back(layer + inside);
  }
  // A range in a hole proves nothing: then the whole file's extents are
  // compared, and a file without any is not proven.
  std::vector<fiemap_extent> seen, theirs;
  if (!ExtentsOf(fd, begin, end, seen)) return -1;
  if (seen.empty()) {
    begin = 0;
    end = kToTheEnd;
    if (!ExtentsOf(fd, begin, end, seen) || seen.empty()) return -1;
  }
  for (const std::string& candidate : candidates) {
    Descriptor file(::open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY |
                                                  O_NOFOLLOW | O_CLOEXEC));
    if (file.get() >= 0 && ExtentsOf(file.get(), begin, end, theirs) &&
        SameExtents(seen, theirs)) {
      return file.Release();
    }
  }
  return -1;
}

// The block devices of the btrfs that holds `fd`, from sysfs by the file
// system's id: a btrfs file's device number is anonymous.
std::vector<dev_t> BtrfsDevices(int fd, std::string& id) {
  btrfs_ioctl_fs_info_args info = {};
  if (::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) return {};
  char uuid[40];
  const unsigned char* f = info.fsid;
  std::snprintf(uuid, sizeof uuid,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                "%02x%02x%02x%02x%02x%02x",
                f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9],
                f[10], f[11], f[12], f[13], f[14], f[15]);
  id = std::string("btrfs:") + uuid;
  std::vector<dev_t> devices;
  const std::string dir = std::string("/sys/fs/btrfs/") + uuid + "/devices";
  if (DIR* list = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(list)) {
      if (entry->d_name[0] == '.') continue;
      dev_t device = DeviceIn(dir + "/" + entry->d_name + "/dev");
      if (device != 0) devices.push_back(device);
    }
    ::closedir(list);
  }
  return devices;
}

bool AddDevice(Side& side, const Piece& piece, int fd, int depth);
void AddFile(Side& side, const Piece& piece, int fd, int depth);

// The piece on the whole of block device `device`, not exact.
Piece Whole(dev_t device, const std::string& file_system) {
  return Piece{{true, device, 0}, 0, kToTheEnd, 0, false, file_system};
}

// Adds the extents of file `fd` (on block device `device`) that hold the
// piece's bytes, as pieces of that device.  Where the file system does not
// say where they lie, and where a target's write may place its bytes
// anywhere (a hole, past the end, a block shared with another file), the
// file covers the whole device.
void AddExtents(Side& side, const Piece& piece, int fd, dev_t device,
                int depth) {
  const std::string file_system = "dev:" + std::to_string(major(device)) + ":" +
                                  std::to_string(minor(device));
  constexpr unsigned kUnplaced =
      FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
      FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE |
      FIEMAP_EXTENT_DATA_TAIL;
  constexpr unsigned kExtents = 64;
  // The request's header and room for its extents, in one aligned block.
  alignas(
      fiemap) char buffer[sizeof(fiemap) + kExtents * sizeof(fiemap_extent)];
  fiemap& map = *reinterpret_cast<fiemap*>(buffer);
  std::vector<Piece> placed;
  bool whole = false;
  std::int64_t at = piece.begin;
  while (at < piece.end && !whole) {
    std::memset(buffer, 0, sizeof buffer);
    map.fm_start = static_cast<std::uint64_t>(at);
    map.fm_length = static_cast<std::uint64_t>(piece.end - at);
    // Written out first, so that no extent is still waiting for its place.
    map.fm_flags = FIEMAP_FLAG_SYNC;
    map.fm_extent_count = kExtents;
    if (::ioctl(fd, FS_IOC_FIEMAP, &map) != 0) {
      whole = true;
      break;
    }
    if (map.fm_mapped_extents == 0) break;  // a hole to the end
    bool last = false;
    for (unsigned i = 0; i < map.fm_mapped_extents && !whole; ++i) {
      const fiemap_extent& e = map.fm_extents[i];
      const std::int64_t logical = static_cast<std::int64_t>(e.fe_logical);
      const std::int64_t length = static_cast<std::int64_t>(e.fe_length);
      whole = (e.fe_flags & kUnplaced) ||
              (side.is_target &&
               (logical > at || (e.fe_flags & FIEMAP_EXTENT_SHARED)));
      const std::int64_t low = std::max(at, logical);
      const std::int64_t high = std::min(piece.end, logical + length);
      if (!whole && low < high) {
        const std::int64_t moved =
            static_cast<std::int64_t>(e.fe_physical) - logical;
        placed.push_back(Piece{{true, device, 0},
                               low + moved,
                               high + moved,
                               piece.shift + moved,
                               piece.exact,
                               file_system});
      }
      at = std::max(at, logical + length);
      last = e.fe_flags & FIEMAP_EXTENT_LAST;
    }
    if (last) break;
  }
  // A target's bytes in a hole or past its last extent are yet to be placed.
  if (whole || (side.is_target && at < piece.end)) {
    placed.assign(1, Whole(device, file_system));
  }
  for (const Piece& one : placed) AddDevice(side, one, -1, depth + 1);
}

// The devices a disk's sysfs folder of slaves, open as `fd`, names.
std::vector<dev_t> Slaves(int fd, const std::string& dir) {
  std::vector<dev_t> under;
  alignas(dirent64) char buffer[4096];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const dirent64& entry = *reinterpret_cast<const dirent64*>(buffer + at);
      at += entry.d_reclen;
      if (entry.d_name[0] == '.') continue;
      const dev_t one = DeviceIn(dir + "/" + entry.d_name + "/dev");
      if (one != 0) under.push_back(one);
    }
  }
  return under;
}

// AddDevice's walk below `piece`, pushed already.  False where sysfs knows
// no such block device.
bool AddDeviceBelow(Side& side, const Piece& piece, int fd, int depth) {
  const dev_t device = piece.where.device;
  const std::string dir = SysBlock(device);
  // A whole disk has a folder of the devices it is made of, a partition
  // none: one open tells the three apart from a device sysfs does not know.
  Descriptor slaves(
      ::open((dir + "/slaves").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (slaves.get() < 0) {
    if (!Exists(dir + "/partition")) return false;
    // Both in units of 512 bytes, whatever the device's block size.
    const std::int64_t start = NumberIn(dir + "/start");
    const dev_t disk = DeviceIn(dir + "/../dev");
    if (start < 0 || disk == 0) {
      side.unknown = true;
      return true;
    }
    Piece on_disk = piece;
    on_disk.where = Storage{true, disk, 0};
    if (piece.exact) {
      on_disk.begin += start * 512;
      on_disk.end =
          piece.end == kToTheEnd ? kToTheEnd : piece.end + start * 512;
      on_disk.shift += start * 512;
    } else {
      const std::int64_t size = NumberIn(dir + "/size");
      on_disk.begin = start * 512;
      on_disk.end = size < 0 ? kToTheEnd : (start + size) * 512;
    }
    AddDevice(side, on_disk, -1, depth + 1);
    return true;
  }
  if (major(device) == LOOP_MAJOR && Exists(dir + "/loop")) {
    slaves.Close();
    const std::int64_t offset = NumberIn(dir + "/loop/offset");
    const std::int64_t limit = NumberIn(dir + "/loop/sizelimit");
    // The backing file by its identity: the name sysfs shows may be gone,
    // or name another file by now.
    Descriptor own(fd < 0 ? OpenDevice(device) : -1);
    loop_info64 info = {};
    if (offset < 0 || (own.get() < 0 && fd < 0) ||
        ::ioctl(fd < 0 ? own.get() : fd, LOOP_GET_STATUS64, &info) != 0) {
      side.unknown = true;
      return true;
    }
    const dev_t backing_device = KernelDevice(info.lo_device);
    Piece in_file = piece;
    in_file.where =
        Storage{false, backing_device, static_cast<ino_t>(info.lo_inode)};
    if (piece.exact) {
      in_file.begin += offset;
      in_file.end = piece.end == kToTheEnd ? kToTheEnd : piece.end + offset;
      in_file.shift += offset;
    } else {
      in_file.begin = offset;
      in_file.end = limit > 0 ? offset + limit : kToTheEnd;
    }
    // The name only serves to reach the file once it is known to be it.
    const std::string backing = FirstLine(dir + "/loop/backing_file");
    struct stat st;
    const bool found = ::stat(backing.c_str(), &st) == 0 &&
                       st.st_dev == backing_device &&
                       st.st_ino == static_cast<ino_t>(info.lo_inode);
    if (found && S_ISBLK(st.st_mode)) {
      // A loop over a device node: the bytes are the device's, whatever
      // node names it (a copy made with mknod is the same device), and it
      // is followed as a device (a partition, another loop), by the number
      // it stands for.  The node's own inode keeps none of them.
      in_file.where = Storage{true, st.st_rdev, 0};
      AddDevice(side, in_file, -1, depth + 1);
      return true;
    }
    Descriptor file(found ? ::open(backing.c_str(),
                                   O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                          : -1);
    if (file.get() >= 0 &&
        (::fstat(file.get(), &st) != 0 || st.st_dev != backing_device ||
         st.st_ino != static_cast<ino_t>(info.lo_inode))) {
      file.Close();
    }
    AddFile(side, in_file, file.get(), depth + 1);
    return true;
  }
  for (dev_t one : Slaves(slaves.get(), dir + "/slaves")) {
    AddDevice(side, Whole(one, piece.file_system), -1, depth + 1);
  }
  return true;
}

// Adds `piece`, on block device piece.where.device (open as `fd`, or -1),
// and all that keeps its bytes further down: the disk of a partition, the
// backing file of a loop device, the devices under a mapped or RAID device
// (each whole, their mapping not known).  False, adding nothing, where
// sysfs knows no such block device.
bool AddDevice(Side& side, const Piece& piece, int fd, int depth) {
  if (depth > kMaxStorageDepth) {
    side.unknown = true;
    return true;
  }
  // A whole device walked coarsely gives the same pieces for either side.
  const bool whole = !side.precise && fd < 0 && !piece.exact &&
                     piece.begin == 0 && piece.end == kToTheEnd;
  if (whole) {
    for (const Known& known : *side.known) {
      if (known.device == piece.where.device &&
          known.file_system == piece.file_system) {
        side.pieces.insert(side.pieces.end(), known.pieces.begin(),
                           known.pieces.end());
        side.unknown = side.unknown || known.unknown;
        side.unproven = side.unproven || known.unproven;
        return known.exists;
      }
    }
  }
  const std::size_t first = side.pieces.size();
  const bool was_unknown = std::exchange(side.unknown, false);
  const bool was_unproven = std::exchange(side.unproven, false);
  side.pieces.push_back(piece);
  const bool exists = AddDeviceBelow(side, piece, fd, depth);
  if (!exists) side.pieces.resize(first);
  if (whole) {
    side.known->push_back(
        Known{piece.where.device, piece.file_system,
              std::vector<Piece>(
                  side.pieces.begin() + static_cast<std::ptrdiff_t>(first),
                  side.pieces.end()),
              side.unknown, side.unproven, exists});
  }
  side.unknown = side.unknown || was_unknown;
  side.unproven = side.unproven || was_unproven;
  return exists;
}

// Adds `piece`, on the file piece.where (open as `fd`, or -1 where it
// cannot be reached by any name), and the storage of its file system under
// it.  A file system without a device of its own (tmpfs, FUSE, NFS) is
// followed no further.
void AddFile(Side& side, const Piece& piece, int fd, int depth) {
  if (depth > kMaxStorageDepth) {
    side.unknown = true;
    return;
  }
  side.pieces.push_back(piece);
  const dev_t device = piece.where.device;
  const Piece on_device =
      Whole(device, "dev:" + std::to_string(major(device)) + ":" +
                        std::to_string(minor(device)));
  struct statfs fs;
  if (fd < 0 || ::fstatfs(fd, &fs) != 0) {
    // Its bytes may be anywhere on the device of its file system.
    if (!AddDevice(side, on_device, -1, depth + 1)) side.unknown = true;
    return;
  }
  if (static_cast<unsigned long>(fs.f_type) == OVERLAYFS_SUPER_MAGIC) {
    Descriptor layer(OverlayLayerFile(fd, piece.begin, piece.end));
    struct stat st;
    if (layer.get() >= 0 && ::fstat(layer.get(), &st) == 0) {
      Piece in_layer = piece;
      in_layer.where = Storage{false, st.st_dev, st.st_ino};
      AddFile(side, in_layer, layer.get(), depth + 1);
    } else {
      side.unproven = true;
    }
    return;
  }
  if (static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC) {
    // Extents give the file system's own addresses, and a block may be kept
    // twice: the file covers its devices whole.
    std::string id;
    const std::vector<dev_t> devices = BtrfsDevices(fd, id);
    if (devices.empty()) side.unknown = true;
    for (dev_t one : devices) AddDevice(side, Whole(one, id), -1, depth + 1);
    return;
  }
  if (!side.precise) {
    AddDevice(side, on_device, -1, depth + 1);
  } else if (Exists(SysBlock(device))) {
    AddExtents(side, piece, fd, device, depth);
  }
}

// Everything that keeps the bytes [begin, end) of `fd`, which `st`
// describes.
Side Walk(int fd, const struct stat& st, std::int64_t begin, std::int64_t end,
          bool is_target, bool precise, std::vector<Known>& known) {
  Side side{is_target, precise, {}};
  side.known = &known;
  if (S_ISBLK(st.st_mode)) {
    AddDevice(side, Piece{{true, st.st_rdev, 0}, begin, end, 0, true, ""}, fd,
              0);
  } else {
    AddFile(side, Piece{{false, st.st_dev, st.st_ino}, begin, end, 0, true, ""},
            fd, 0);
  }
  return side;
}

// True where the two sides keep bytes in one storage, overlapping there at
// different shifts, or where either side's storage cannot be told.  Pieces
// that two files of one file system put on its device are not compared.
bool OverlapShifted(const Side& a, const Side& b) {
  if (a.unknown || b.unknown) return true;
  for (const Piece& p : a.pieces) {
    for (const Piece& q : b.pieces) {
      if (!(p.where == q.where) || p.begin >= q.end || q.begin >= p.end ||
          (!p.file_system.empty() && p.file_system == q.file_system)) {
        continue;
      }
      if (!p.exact || !q.exact || p.shift != q.shift) return true;
    }
  }
  return false;
}

// True where the storage of some other file could lie under the file of
// `st`: a block device, or a file that a loop device is backed by (the
// loop's identity of it; where the device cannot be opened, the file at the
// path the kernel shows of it, which follows renames; a loop device whose
// backing file is found neither way counts).
bool MayHoldOthers(const struct stat& st) {
  if (S_ISBLK(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  DIR* list = ::opendir("/sys/block");
  if (!list) return true;
  bool backs = false;
  while (dirent* entry = ::readdir(list)) {
    const std::string dir = std::string("/sys/block/") + entry->d_name;
    if (!std::string_view(entry->d_name).starts_with("loop") ||
        !Exists(dir + "/loop")) {
      continue;
    }
    Descriptor loop(OpenDevice(DeviceIn(dir + "/dev")));
    loop_info64 info = {};
    struct stat named;
    if (loop.get() >= 0 && ::ioctl(loop.get(), LOOP_GET_STATUS64, &info) == 0) {
      backs = KernelDevice(info.lo_device) == st.st_dev &&
              static_cast<ino_t>(info.lo_inode) == st.st_ino;
    } else if (::stat(FirstLine(dir + "/loop/backing_file").c_str(), &named) ==
               0) {
      // A user who may not open the device still reads the path the kernel
      // keeps of its backing file, which follows renames: the file there
      // is the one, or another.
      backs = named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    } else {
      backs = true;  // a loop whose backing file cannot be told
    }
    if (backs) break;
  }
  ::closedir(list);
  return backs;
}

// What the system says the file of `st` is: a device by the number it
// stands for, any other file by its device and inode.
FileId IdOf(const struct stat& st) {
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    return FileId{kDeviceVolume,
                  S_ISBLK(st.st_mode) ? kBlockDevice : kCharacterDevice,
                  static_cast<std::uint64_t>(st.st_rdev)};
  }
  return FileId{static_cast<std::uint64_t>(st.st_dev), 0,
                static_cast<std::uint64_t>(st.st_ino)};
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

  // A regular file's size is in its inode; a device's only at its end.
  bool LookUp(const std::string& name, FileId& id,
              std::int64_t& size) override {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    id = IdOf(st);
    size = static_cast<std::int64_t>(st.st_size);
    if (!S_ISREG(st.st_mode)) {
      File file(*this, Open(name, O_RDONLY));
      size = file.IsOpen() ? SeekEnd(file.Handle()) : -1;
    }
    return true;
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

  FileHandle OpenReadWrite(const std::string& name) override {
    return Open(name, O_RDWR);
  }

  std::int64_t SeekEnd(FileHandle file) override {
    off_t end = ::lseek(static_cast<int>(file), 0, SEEK_END);
    return end < 0 ? -1 : static_cast<std::int64_t>(end);
  }

  // A file takes a place past its end, a block device refuses it: the one
  // seek a plain patch costs tells them apart, where a stat would cost a
  // tenth of a plain run more.  Only what refuses (a device, a file of
  // /proc) or has no end (/dev/null) is asked what it is.
  std::int64_t SizeAndKind(FileHandle file, bool& block_device) override {
    const int fd = static_cast<int>(file);
    block_device = false;
    const off_t past = ::lseek(fd, 1, SEEK_END);
    if (past > 0) return static_cast<std::int64_t>(past) - 1;
    struct stat st;
    block_device = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
    return SeekEnd(file);
  }

  bool DropCached(FileHandle file) override {
    return ::posix_fadvise(static_cast<int>(file), 0, 0, POSIX_FADV_DONTNEED) ==
           0;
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

  // FICLONERANGE never falls back to copying bytes, but it is not all or
  // nothing: it refuses (EOPNOTSUPP, EXDEV, EINVAL for overlap or
  // alignment), or fails part way with a first part of the range shared
  // (btrfs clones extent by extent; a short remap reaches user space as
  // EINVAL).  The caller then copies the whole range by position.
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

  // A first walk takes every file as covering the devices of its file
  // system whole, which costs no more than a few stat calls; only where that
  // finds an overlap are the files' extents read.
  bool SharesStorageShifted(FileHandle source, std::int64_t from,
                            std::int64_t from_size, FileHandle target,
                            std::int64_t to, std::int64_t to_size) override {
    const int s_fd = static_cast<int>(source);
    const int t_fd = static_cast<int>(target);
    struct stat s, t;
    if (::fstat(s_fd, &s) != 0 || ::fstat(t_fd, &t) != 0) return false;
    std::vector<Known> known;
    for (bool precise : {false, true}) {
      const Side a =
          Walk(s_fd, s, from, from + from_size, false, precise, known);
      const Side b = Walk(t_fd, t, to, to + to_size, true, precise, known);
      if ((a.unproven && MayHoldOthers(t)) ||
          (b.unproven && MayHoldOthers(s))) {
        return true;
      }
      if (!OverlapShifted(a, b)) return false;
    }
    return true;
  }

  bool SameFile(FileHandle a, FileHandle b) override {
    struct stat sa, sb;
    return ::fstat(static_cast<int>(a), &sa) == 0 &&
           ::fstat(static_cast<int>(b), &sb) == 0 && IdOf(sa) == IdOf(sb);
  }

  bool Identify(FileHandle file, FileId& id) override {
    struct stat st;
    if (::fstat(static_cast<int>(file), &st) != 0) return false;
    id = IdOf(st);
    return true;
  }

  std::int64_t BirthTime(FileHandle file) override {
    struct statx st;
    if (::statx(static_cast<int>(file), "", AT_EMPTY_PATH, STATX_BTIME, &st) !=
            0 ||
        !(st.stx_mask & STATX_BTIME)) {
      return -1;
    }
    return static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1000000000 +
           st.stx_btime.tv_nsec;
  }

  bool FileState(FileHandle file, std::int64_t& size,
                 std::int64_t& changed) override {
    struct stat st;
    if (::fstat(static_cast<int>(file), &st) != 0) return false;
    size = static_cast<std::int64_t>(st.st_size);
    changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 +
              st.st_ctim.tv_nsec;
    return true;
  }

  void Close(FileHandle file) override { ::close(static_cast<int>(file)); }

  FileHandle CreateNew(const std::string& name) override {
    int fd;
    do {
      fd = ::open(name.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                  0600);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? kNoFile : fd;
  }

  bool SyncFile(FileHandle file) override {
    int result;
    do {
      result = ::fsync(static_cast<int>(file));
    } while (result != 0 && errno == EINTR);
    return result == 0;
  }

  std::int64_t RaiseOpenFileLimit() override {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (!raised_) saved_limit_ = limit;
    rlim_t ceiling = limit.rlim_max;
    // The kernel refuses any limit above its own ceiling, even an infinite
    // hard one.
    const int nr_open = ::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
    if (nr_open >= 0) {
      char text[32];
      const ssize_t got = ::read(nr_open, text, sizeof text);
      ::close(nr_open);
      unsigned long long most = 0;
      if (got > 0 &&
          std::from_chars(text, text + got, most).ec == std::errc() &&
          (ceiling == RLIM_INFINITY || most < ceiling)) {
        ceiling = static_cast<rlim_t>(most);
      }
    }
    if (ceiling != RLIM_INFINITY && ceiling > limit.rlim_cur) {
      rlimit wanted = limit;
      wanted.rlim_cur = ceiling;
      if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) {
        limit = wanted;
        raised_ = true;
      }
    }
    return limit.rlim_cur == RLIM_INFINITY
               ? -1
               : static_cast<std::int64_t>(limit.rlim_cur);
  }

  void RestoreOpenFileLimit() override {
    if (raised_) ::setrlimit(RLIMIT_NOFILE, &saved_limit_);
    raised_ = false;
  }

  bool SyncFolderOf(const std::string& name) override {
    const std::size_t slash = name.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                            : name.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = SyncFile(fd);
    ::close(fd);
    return synced;
  }

  bool SetSize(FileHandle file, std::int64_t size) override {
    int result;
    do {
      result = ::ftruncate(static_cast<int>(file), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0;
  }

  // Linux has no removal through a descriptor: the name is proven to be
  // the file just before it goes.
  bool RemoveFile(const std::string& name, const FileId& id) override {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        id != IdOf(st)) {
      return false;
    }
    return ::unlink(name.c_str()) == 0;
  }

  std::int64_t NextData(FileHandle file, std::int64_t from) override {
    return SeekWhence(file, from, SEEK_DATA);
  }

  std::int64_t NextHole(FileHandle file, std::int64_t from) override {
    return SeekWhence(file, from, SEEK_HOLE);
  }

  bool PunchHole(FileHandle file, std::int64_t position,
                 std::int64_t size) override {
    int result;
    do {
      result = ::fallocate(
          static_cast<int>(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
          static_cast<off_t>(position), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    // The zeros are written already: a file system without holes keeps
    // them, and that is no failure.
    return result == 0 || errno == EOPNOTSUPP;
  }

  std::string FullName(const std::string& name) override {
    if (!name.empty() && name[0] == '/') return name;
    std::string folder(256, '\0');
    while (!::getcwd(folder.data(), folder.size())) {
      if (errno != ERANGE || folder.size() > (std::size_t{1} << 20)) return "";
      folder.resize(folder.size() * 2);
    }
    folder.resize(std::strlen(folder.c_str()));
    return folder + (folder.back() == '/' ? "" : "/") + name;
  }

  std::string NameToUtf8(const std::string& name) override { return name; }
  std::string NameFromUtf8(const std::string& name) override { return name; }

  void ShowMessage(const std::string& title, const std::string& text) override {
    if (!ShowDialog(title, text)) {
      WriteAllTo(STDERR_FILENO, title + ": " + text + "\n");
    }
  }

  void EndProcess(int code) override { std::exit(code); }

 private:
  // SEEK_DATA or SEEK_HOLE: ENXIO past the last data means the rest is a
  // hole up to the size; any other refusal means the system cannot tell.
  static std::int64_t SeekWhence(FileHandle file, std::int64_t from,
                                 int whence) {
    const off_t at =
        ::lseek(static_cast<int>(file), static_cast<off_t>(from), whence);
    if (at >= 0) return static_cast<std::int64_t>(at);
    if (errno != ENXIO) return -1;
    const off_t end = ::lseek(static_cast<int>(file), 0, SEEK_END);
    return end < 0 ? -1 : static_cast<std::int64_t>(end);
  }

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
  // The limit of open files before a run that holds its targets raised it.
  rlimit saved_limit_{};
  bool raised_ = false;
};

}  // namespace

std::unique_ptr<Platform> NewSystemPlatform(int argc, char** argv) {
  // Buffers of a MiB are taken and given back by the source and by the
  // pass: kept in the heap rather than mapped afresh each time, their pages
  // are faulted in once a run, not once a buffer.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  return std::make_unique<PosixPlatform>(argc, argv);
}

}  // namespace velkor
