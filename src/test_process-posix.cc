#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "test_process.h"

extern char** environ;

namespace velkor {
namespace {

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Makes the pipe of `fd` as small as the system lets it be (one page); its
// size.
int ShrinkPipe(int fd) {
  fcntl(fd, F_SETPIPE_SZ, 1);
  return fcntl(fd, F_GETPIPE_SZ);
}

// Waits up to ten seconds until the pipe that `fd` reads from holds
// `capacity` bytes: its writer, in the middle of a write longer than that,
// then waits on it.  False when `pid` ends or the time runs out first.
bool WaitUntilPipeFull(int fd, int capacity, pid_t pid) {
  const long long deadline = NowMs() + 10000;
  while (NowMs() < deadline) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= capacity) return true;
    siginfo_t ended = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &ended,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == pid) {
      return false;
    }
    pollfd data = {fd, POLLIN, 0};
    // Readable once anything arrived; then each further piece is looked for
    // a moment later.
    if (queued == 0) {
      poll(&data, 1, 100);
    } else {
      usleep(1000);
    }
  }
  return false;
}

// The program's environment: the test's own without its display, X11 or
// Wayland, and `display` as DISPLAY where one is given.  Built before the
// fork, since the tests that drive dialogs fork while another thread runs.
std::vector<std::string> EnvironmentFor(
    const std::optional<std::string>& display) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view variable(*entry);
    if (variable.substr(0, 8) != "DISPLAY=" &&
        variable.substr(0, 16) != "WAYLAND_DISPLAY=") {
      environment.emplace_back(*entry);
    }
  }
  if (display) environment.push_back("DISPLAY=" + *display);
  return environment;
}

// The null-terminated array of `strings` that execve takes.
std::vector<char*> PointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& entry : strings) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child after the fork: standard error to `err_fd` (or to a pipe
// without a reader), output to `out_fd`, input from /dev/null, the signal
// actions a shell gives, the conditions' limit and closed descriptors, then
// the program itself.
[[noreturn]] void ExecChild(const std::string& program, char** argv,
                            char** envp, const std::string& dir, int err_fd,
                            int out_fd, const StartConditions& conditions) {
  if (conditions.stderr_reader_gone) {
    int gone[2];
    if (pipe(gone) != 0) _exit(127);
    close(gone[0]);
    dup2(gone[1], 2);
    close(gone[1]);
  } else {
    dup2(err_fd, 2);
  }
  dup2(out_fd, 1);
  // The program starts with the signal actions a shell gives it, whatever
  // this test process has set for itself.
  sigset_t signals;
  sigemptyset(&signals);
  for (int number : {SIGPIPE, SIGXFSZ}) {
    signal(number, SIG_DFL);
    sigaddset(&signals, number);
  }
  sigprocmask(SIG_UNBLOCK, &signals, nullptr);
  if (conditions.file_size_limit >= 0) {
    rlimit limit;
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(conditions.file_size_limit);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
  }
  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in >= 0) dup2(null_in, 0);
  if (chdir(dir.c_str()) != 0) _exit(127);
  for (int fd : conditions.closed_descriptors) close(fd);
  execve(program.c_str(), argv, envp);
  _exit(127);
}

// Reads the program's standard error into `result.boxes` and its output into
// `result.stray_output` until both end, or kills the program when
// `timeout_seconds` pass first.  Closes both descriptors; true when killed.
bool CollectOutput(pid_t pid, int err_fd, int out_fd, int timeout_seconds,
                   ProcessResult& result) {
  pollfd fds[2] = {{err_fd, POLLIN, 0}, {out_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.boxes, &result.stray_output};
  long long deadline = NowMs() + timeout_seconds * 1000LL;
  bool killed = false;
  int open_pipes = 2;
  while (open_pipes > 0) {
    long long left = deadline - NowMs();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  return killed;
}

ProcessResult Start(const std::string& program,
                    const std::vector<std::string>& arguments,
                    const std::string& dir, int timeout_seconds,
                    const std::optional<std::string>& display,
                    const StartConditions& conditions) {
  int err_pipe[2], out_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    return {};
  }
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = PointersTo(args);
  std::vector<std::string> environment = EnvironmentFor(display);
  std::vector<char*> envp = PointersTo(environment);
  const bool stderr_full =
      static_cast<bool>(conditions.while_first_message_waits);
  const int capacity = stderr_full ? ShrinkPipe(err_pipe[1]) : 0;
  pid_t pid = fork();
  if (pid == 0) {
    ExecChild(program, argv.data(), envp.data(), dir, err_pipe[1], out_pipe[1],
              conditions);
  }
  close(err_pipe[1]);
  close(out_pipe[1]);
  ProcessResult result;
  if (stderr_full) {
    if (capacity <= 0 || !WaitUntilPipeFull(err_pipe[0], capacity, pid)) {
      result.stalled = "the program never waited on standard error";
    }
    conditions.while_first_message_waits(pid);
  }
  const bool killed =
      CollectOutput(pid, err_pipe[0], out_pipe[0], timeout_seconds, result);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace

ProcessResult RunProgram(const std::string& program,
                         const std::vector<std::string>& arguments,
                         const std::string& dir, int timeout_seconds,
                         const std::optional<std::string>& display) {
  return Start(program, arguments, dir, timeout_seconds, display, {});
}

ProcessResult RunProgramUnder(const StartConditions& conditions,
                              const std::string& program,
                              const std::vector<std::string>& arguments,
                              const std::string& dir, int timeout_seconds) {
  return Start(program, arguments, dir, timeout_seconds, conditions.display,
               conditions);
}

ProcessResult RunWithPrivateMounts(const std::string& dir,
                                   const std::string& script,
                                   const std::string& program,
                                   int timeout_seconds) {
  mkdir((dir + "/mnt").c_str(), 0700);
  return RunProgram(
      "/usr/bin/unshare",
      {"-m", "--propagation", "private", "sh", "-c", script, program}, dir,
      timeout_seconds);
}

}  // namespace velkor
