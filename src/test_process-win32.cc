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

}  // namespace

// The program runs under boxwatch, which reports the boxes on its standard
// output and the program's own output on its standard error.
ProcessResult RunProgram(const std::string& program,
                         const std::vector<std::string>& arguments,
                         const std::string& dir, int timeout_seconds) {
  ProcessResult result;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write;
  if (!::CreatePipe(out_read.Out(), out_write.Out(), &inherit, 0) ||
      !::CreatePipe(err_read.Out(), err_write.Out(), &inherit, 0) ||
      !::SetHandleInformation(out_read.Get(), HANDLE_FLAG_INHERIT, 0) ||
      !::SetHandleInformation(err_read.Get(), HANDLE_FLAG_INHERIT, 0)) {
    return result;
  }
  std::string command_line = Quote(BOXWATCH_EXE) + " " +
                             std::to_string(timeout_seconds) + " " +
                             Quote(program);
  for (const std::string& argument : arguments) {
    command_line += ' ';
    command_line += Quote(argument);
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out_write.Get();
  startup.hStdError = err_write.Get();
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                        0, nullptr, dir.c_str(), &startup, &info)) {
    result.stray_output = "cannot start " + command_line;
    return result;
  }
  Handle process, thread;
  *process.Out() = info.hProcess;
  *thread.Out() = info.hThread;
  // Only the helper may hold the write ends, or the reads never end.
  out_write.Reset();
  err_write.Reset();
  std::thread errors(ReadAll, err_read.Get(), &result.stray_output);
  ReadAll(out_read.Get(), &result.boxes);
  errors.join();
  ::WaitForSingleObject(process.Get(), INFINITE);
  DWORD code = STILL_ACTIVE;
  ::GetExitCodeProcess(process.Get(), &code);
  if (code != STILL_ACTIVE) result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace velkor
