#include <windows.h>

#include <string>
#include <thread>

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

void ReadAll(HANDLE pipe, std::string* sink) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    sink->append(buffer, got);
  }
}

// Where Wine itself runs emulated (see scripts/test-windows.sh), starting a
// 32-bit program takes about a minute before it does anything.
constexpr DWORD kStartAllowanceMs = 300 * 1000;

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

}  // namespace

// Plays the user: every message box of the program is read, logged and
// closed with its OK button, until the program ends.
ProcessResult RunProgram(const std::string& program,
                         const std::vector<std::string>& arguments,
                         const std::string& dir, int timeout_seconds,
                         const std::optional<std::string>& /*display*/) {
  ProcessResult result;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  Handle output_read, output_write;
  if (!::CreatePipe(output_read.Out(), output_write.Out(), &inherit, 0) ||
      !::SetHandleInformation(output_read.Get(), HANDLE_FLAG_INHERIT, 0)) {
    return result;
  }
  std::string command_line = Quote(program);
  for (const std::string& argument : arguments) {
    command_line += ' ';
    command_line += Quote(argument);
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output_write.Get();
  startup.hStdError = output_write.Get();
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, dir.c_str(), &startup, &info)) {
    result.stray_output = "cannot start " + command_line;
    return result;
  }
  Handle process, thread;
  *process.Out() = info.hProcess;
  *thread.Out() = info.hThread;
  // Only the program may hold the write end, or the read never ends.
  output_write.Reset();
  std::thread output(ReadAll, output_read.Get(), &result.stray_output);

  DWORD started = ::GetTickCount();
  DWORD timeout_ms =
      static_cast<DWORD>(timeout_seconds) * 1000 + kStartAllowanceMs;
  auto running = [&] {
    return ::WaitForSingleObject(process.Get(), 20) == WAIT_TIMEOUT;
  };
  bool killed = false;
  while (running()) {
    if (::GetTickCount() - started > timeout_ms) {
      ::TerminateProcess(process.Get(), STILL_ACTIVE);
      ::WaitForSingleObject(process.Get(), INFINITE);
      killed = true;
      break;
    }
    BoxSearch search = {info.dwProcessId, nullptr};
    ::EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
    if (!search.found) continue;
    result.boxes +=
        WindowText(search.found) + ": " + BoxText(search.found) + "\n";
    ::PostMessageA(search.found, WM_COMMAND, IDOK, 0);
    // The next box is looked for only once this one is gone, or it would be
    // logged twice.
    while (::IsWindow(search.found) && running() &&
           ::GetTickCount() - started <= timeout_ms) {
    }
  }
  output.join();
  DWORD code = 0;
  if (!killed && ::GetExitCodeProcess(process.Get(), &code)) {
    result.exit_code = static_cast<int>(code);
  }
  return result;
}

}  // namespace velkor
