#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_process.h"

namespace velkor {
namespace {

// One argument as the C runtime of the started program splits it back out:
// blanks and quotes inside quotes, and backslashes doubled only where they
// come before a quote.
std::string Quote(const std::string& argument) {
  if (!argument.empty() &&
      argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

class Handle {
 public:
  Handle() = default;
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE* Out() { return &handle_; }
  HANDLE Get() const { return handle_; }
  void Reset() {
    if (handle_) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Takes what the pipe holds without waiting for more: a process the program
// started (Wine's desktop process, for one) may hold the write end for ever,
// so the pipe is read while the program runs rather than to its end.
void ReadWaiting(HANDLE pipe, std::string* sink) {
  char buffer[4096];
  DWORD waiting = 0, got = 0;
  while (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) &&
         waiting > 0 &&
         ::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    sink->append(buffer, got);
  }
}

// The time the system may take to start a program before the run's own
// timeout begins: VELKOR_START_SECONDS, for Wine's 32-bit side where it runs
// emulated (seconds a start, more on a busy machine), else 10 s.  Wine's
// CreateProcess itself returns only once the program runs; a start that
// never ends is left to ctest's time limit, after the "start" step logged.
DWORD StartAllowanceMs() {
  char value[16];
  DWORD n =
      ::GetEnvironmentVariableA("VELKOR_START_SECONDS", value, sizeof value);
  if (n > 0 && n < sizeof value) return std::strtoul(value, nullptr, 10) * 1000;
  return 10 * 1000;
}

struct BoxSearch {
  DWORD process_id;
  HWND found;
};

// Finds a shown message box (dialog class "#32770") of one process.
BOOL CALLBACK FindBox(HWND window, LPARAM data) {
  BoxSearch& search = *reinterpret_cast<BoxSearch*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  char class_name[16];
  if (owner == search.process_id && ::IsWindowVisible(window) &&
      ::GetClassNameA(window, class_name, sizeof class_name) &&
      std::string(class_name) == "#32770") {
    search.found = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

std::intptr_t ShownBoxOf(unsigned long process_id) {
  BoxSearch search = {process_id, nullptr};
  ::EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
  return reinterpret_cast<std::intptr_t>(search.found);
}

namespace {

std::string WindowText(HWND window) {
  std::string text(::GetWindowTextLengthA(window) + 1, '\0');
  int n = ::GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
  text.resize(n > 0 ? n : 0);
  return text;
}

// A message box keeps its text in the static control with id 0xFFFF.  Wine,
// like Windows, leaves its line feeds as they were given.
std::string BoxText(HWND box) {
  HWND label = ::GetDlgItem(box, 0xFFFF);
  return label ? WindowText(label) : std::string("<no text>");
}

const char* KeyName(CloseBox how) {
  return how == CloseBox::kReturnKey ? "Return" : "Escape";
}

void Log(const std::string& line) {
  // Seen only when a test fails, as the steps before a hang.
  std::printf("  [run] %s\n", line.c_str());
  std::fflush(stdout);
}

// Where Wine's 32-bit side runs emulated, scripts/test-windows.sh keeps its
// error lines in the file named by VELKOR_WINE32_LOG (a Linux path): empty
// elsewhere.
std::string Wine32LogPath() {
  const char* path = std::getenv("VELKOR_WINE32_LOG");
  return path && *path ? std::string("Z:") + path : std::string();
}

long long FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (path.empty() ||
      !::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    return 0;
  }
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// What Wine wrote to its log from `offset` on (the size before a start), said
// as such; empty when it wrote nothing.
std::string Wine32Lines(const std::string& path, long long offset) {
  if (path.empty()) return "";
  Handle file;
  HANDLE opened = ::CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return "";
  *file.Out() = opened;
  LARGE_INTEGER at;
  at.QuadPart = offset;
  std::string lines;
  char buffer[4096];
  DWORD got = 0;
  if (::SetFilePointerEx(file.Get(), at, nullptr, FILE_BEGIN)) {
    while (::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
      lines.append(buffer, got);
    }
  }
  if (lines.empty()) return "";
  return "Wine's own lines for this start (" + path + "):\n" + lines;
}

std::string Seconds(DWORD since) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s",
                (::GetTickCount() - since) / 1000.0);
  return text;
}

// A program as StartProgram started it.
struct Started {
  Handle process, thread;
  Handle output;  // the read end of its output and error
  DWORD process_id = 0;
  DWORD starting = 0;              // when CreateProcess was called
  DWORD running = 0;               // when the run proper began
  long long wine32_log_start = 0;  // the size of Wine's log before
};

// Starts `command_line` in `dir` with its output and error on one pipe.
// Now and then, on a busy machine, Wine's start of a program fails before
// any of the program has run: the new process dies while Wine sets it up,
// and CreateProcess fails with ERROR_INTERNAL_ERROR.  Nothing of the program
// ran, so nothing was patched: such a start is tried again, twice at most,
// and logged.  Any other failure, or a third one, gives what went wrong in
// `failure` and false.
bool StartProgram(const std::string& command_line, const std::string& dir,
                  const std::string& wine32_log, Started& program,
                  std::string& failure) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  for (int attempt = 1;; ++attempt) {
    Handle output_write;
    program.output.Reset();
    if (!::CreatePipe(program.output.Out(), output_write.Out(), &inherit, 0) ||
        !::SetHandleInformation(program.output.Get(), HANDLE_FLAG_INHERIT, 0)) {
      failure.clear();
      return false;
    }
    std::string line = command_line;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output_write.Get();
    startup.hStdError = output_write.Get();
    program.wine32_log_start = FileSize(wine32_log);
    Log("start " + command_line);
    program.starting = ::GetTickCount();
    PROCESS_INFORMATION info = {};
    if (::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0,
                         nullptr, dir.c_str(), &startup, &info)) {
      *program.process.Out() = info.hProcess;
      *program.thread.Out() = info.hThread;
      program.process_id = info.dwProcessId;
      return true;
    }
    const DWORD error = ::GetLastError();
    // A program that died while Wine started it may have said why on its
    // standard error: that is the pipe.
    std::string said;
    output_write.Reset();
    ReadWaiting(program.output.Get(), &said);
    failure = "cannot start " + command_line + " (error " +
              std::to_string(error) + ", after " + Seconds(program.starting) +
              ")";
    if (!said.empty()) failure += "; it wrote:\n" + said;
    const std::string why = Wine32Lines(wine32_log, program.wine32_log_start);
    if (!why.empty()) failure += "\n" + why;
    if (error != ERROR_INTERNAL_ERROR || attempt == 3) return false;
    Log(failure + "; trying again");
  }
}

// Presses a key on the X display the way a user does: xdotool gives the box's
// X window the input focus, waits until it has it (--sync) and sends the key
// through the XTEST extension, so that the X server delivers it to Wine like
// one typed.  Until Wine has made that window viewable the X server refuses
// it the focus (BadMatch) and xdotool ends without pressing: so a user, and
// CloseEveryBox, presses again while the box is still there a second later.
// Wine starts Linux programs itself when asked to run one.  Returns what went
// wrong that a second try cannot mend, if anything.
std::string PressKey(HWND box, CloseBox how) {
  auto x_window = reinterpret_cast<std::uintptr_t>(
      ::GetPropA(box, "__wine_x11_whole_window"));
  if (x_window == 0) {
    Log("the box has no X window yet");
    return "";
  }
  std::string command = "Z:\\usr\\bin\\xdotool windowfocus --sync " +
                        std::to_string(x_window) + " key " + KeyName(how);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
    return "cannot start " + command;
  }
  if (info.hProcess) {
    ::WaitForSingleObject(info.hProcess, 10 * 1000);
    ::CloseHandle(info.hProcess);
  }
  if (info.hThread) ::CloseHandle(info.hThread);
  return "";
}

// Closes the box `box`, logged as `text`, as `how` says: with its OK
// button's command, or with a key pressed on the X display.  Returns what
// went wrong, if anything.
std::string CloseBoxAs(HWND box, const std::string& text, CloseBox how,
                       DWORD started) {
  if (how == CloseBox::kOkButton) {
    Log("box \"" + text + "\" at " + Seconds(started) + ": OK button");
    ::PostMessageA(box, WM_COMMAND, IDOK, 0);
    return "";
  }
  Log("box \"" + text + "\" at " + Seconds(started) + ": " + KeyName(how) +
      " key");
  std::string failed = PressKey(box, how);
  return failed.empty() ? "" : failed + ", to close the box \"" + text + "\"";
}

// Plays the user until the program ends: every message box is read, logged
// in `result.boxes` and closed, box n as `close[n]` says (past the end of
// the list with the OK button).  Gives up, saying in `result.stalled` what
// it waited for, once `timeout_ms` have passed or a box cannot be closed.
void CloseEveryBox(Started& program, const std::vector<CloseBox>& close,
                   const WhileBoxUp& while_box_up, DWORD timeout_ms,
                   ProcessResult& result) {
  const DWORD started = program.running = ::GetTickCount();
  Log("running after " + Seconds(program.starting));
  auto running = [&] {
    ReadWaiting(program.output.Get(), &result.stray_output);
    return ::WaitForSingleObject(program.process.Get(), 20) == WAIT_TIMEOUT;
  };
  auto timed_out = [&] { return ::GetTickCount() - started > timeout_ms; };
  std::string waiting_on = "the program to show a box or end; no box yet";
  std::size_t box_count = 0;
  while (running()) {
    if (timed_out()) {
      result.stalled = "killed after " + std::to_string(timeout_ms / 1000) +
                       " s, waiting for " + waiting_on;
      return;
    }
    const HWND found = reinterpret_cast<HWND>(ShownBoxOf(program.process_id));
    if (!found) continue;
    const std::string box = WindowText(found) + ": " + BoxText(found);
    result.boxes += box + "\n";
    if (while_box_up) {
      while_box_up(program.process_id, reinterpret_cast<std::intptr_t>(found));
    }
    CloseBox how =
        box_count < close.size() ? close[box_count] : CloseBox::kOkButton;
    ++box_count;
    result.stalled = CloseBoxAs(found, box, how, started);
    if (!result.stalled.empty()) return;
    // The next box is looked for only once this one is gone, or it would be
    // logged twice.
    waiting_on = std::string("box ") + std::to_string(box_count) + " \"" + box +
                 "\" to close on " +
                 (how == CloseBox::kOkButton ? "its OK button" : KeyName(how));
    DWORD pressed = ::GetTickCount();
    while (::IsWindow(found) && running() && !timed_out()) {
      if (how != CloseBox::kOkButton && ::GetTickCount() - pressed >= 1000) {
        Log("box \"" + box + "\" still there at " + Seconds(started) + ": " +
            KeyName(how) + " key again");
        result.stalled = PressKey(found, how);
        if (!result.stalled.empty()) return;
        pressed = ::GetTickCount();
      }
    }
    if (!::IsWindow(found)) {
      waiting_on = "the next box or the end, after the box \"" + box + "\"";
    }
  }
}

// Ends the run of a started program: kills one that stalled, takes the rest
// of its output and its exit code, and logs the end with Wine's own lines.
void EndRun(const std::string& command_line, const std::string& wine32_log,
            Started& program, ProcessResult& result) {
  if (!result.stalled.empty()) {
    ::TerminateProcess(program.process.Get(), STILL_ACTIVE);
    ::WaitForSingleObject(program.process.Get(), INFINITE);
    std::fprintf(stderr, "%s: %s\n", command_line.c_str(),
                 result.stalled.c_str());
  }
  ReadWaiting(program.output.Get(), &result.stray_output);
  DWORD code = 0;
  if (result.stalled.empty() &&
      ::GetExitCodeProcess(program.process.Get(), &code)) {
    result.exit_code = static_cast<int>(code);
  }
  Log("end, exit code " + std::to_string(result.exit_code) + " at " +
      Seconds(program.running));
  std::string wine32_lines = Wine32Lines(wine32_log, program.wine32_log_start);
  if (!wine32_lines.empty()) {
    if (wine32_lines.back() == '\n') wine32_lines.pop_back();
    Log(wine32_lines);
  }
}

}  // namespace

ProcessResult RunProgram(const std::string& program,
                         const std::vector<std::string>& arguments,
                         const std::string& dir, int timeout_seconds,
                         const std::optional<std::string>& /*display*/) {
  std::string command_line = Quote(program);
  for (const std::string& argument : arguments) {
    command_line += ' ';
    command_line += Quote(argument);
  }
  return RunCommandLine(command_line, dir, timeout_seconds);
}

ProcessResult RunCommandLine(const std::string& command_line,
                             const std::string& dir, int timeout_seconds,
                             const std::vector<CloseBox>& close,
                             const WhileBoxUp& while_box_up) {
  ProcessResult result;
  const std::string wine32_log = Wine32LogPath();
  Started program;
  if (!StartProgram(command_line, dir, wine32_log, program,
                    result.stray_output)) {
    return result;
  }
  const DWORD timeout_ms =
      static_cast<DWORD>(timeout_seconds) * 1000 + StartAllowanceMs();
  CloseEveryBox(program, close, while_box_up, timeout_ms, result);
  EndRun(command_line, wine32_log, program, result);
  return result;
}

}  // namespace velkor
