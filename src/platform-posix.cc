// The platform on Linux and other POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform.h"

namespace velkor {
namespace {

// One system call moves at most this much, so that huge buffers go through
// in several calls on every kernel.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes all of `text` to a descriptor, as far as the descriptor lets it.
void WriteAllTo(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

class PosixPlatform : public Platform {
 public:
  PosixPlatform(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      if (argv[i] && argv[i][0]) arguments_.emplace_back(argv[i]);
    }
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof path) {
      executable_ = BaseName(std::string(path, static_cast<std::size_t>(n)));
    } else if (argc > 0 && argv[0]) {
      executable_ = BaseName(argv[0]);
    }
    if (executable_.empty()) executable_ = "velkor";
  }

  std::vector<std::string> Arguments() override { return arguments_; }

  std::string ExecutableName() override { return executable_; }

  bool FileExists(const std::string& name) override {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }

  // Non-blocking, so that a FIFO or device never holds the run; the flag does
  // nothing to regular files.
  FileHandle OpenRead(const std::string& name) override {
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
      ssize_t n = ::read(static_cast<int>(file), data,
                         std::min(size, kMaxTransfer));
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? -1 : static_cast<std::int64_t>(n);
    }
  }

  bool Write(FileHandle file, const void* data, std::size_t size) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(static_cast<int>(file), p,
                          std::min(size, kMaxTransfer));
      if (n < 0 && errno == EINTR) continue;
      // A write of nothing would loop for ever; the system takes it as full.
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void Close(FileHandle file) override { ::close(static_cast<int>(file)); }

  void ShowMessage(const std::string& title, const std::string& text) override {
    WriteAllTo(STDERR_FILENO, title + ": " + text + "\n");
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

  std::vector<std::string> arguments_;
  std::string executable_;
};

}  // namespace

std::unique_ptr<Platform> NewSystemPlatform(int argc, char** argv) {
  return std::make_unique<PosixPlatform>(argc, argv);
}

}  // namespace velkor
