// boxwatch: a test helper that runs a GUI program and answers its message
// boxes, so that whole runs can be checked without a person at the screen.
//
//   boxwatch.exe <timeout-seconds> <program> [<argument>...]
//
// Everything after the timeout is taken from boxwatch's own command line as
// it stands and becomes the program's command line, so arguments are quoted
// once, by the caller.  Each message box of the program is written to
// standard output as "caption: text" and a line feed, then its OK button is
// pressed.  The program's own standard output and error go to boxwatch's
// standard error.  boxwatch exits with the program's exit code, or with
// STILL_ACTIVE (259) after killing a program that outlived the timeout.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Skips one token of a command line: up to the next blank outside quotes.
// Good enough for boxwatch's own name and the timeout, which hold no quote
// of their own.
const char* SkipToken(const char* p) {
  bool quoted = false;
  for (; *p && (quoted || (*p != ' ' && *p != '\t')); ++p) {
    if (*p == '"') quoted = !quoted;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

struct Search {
  DWORD process_id;
  HWND found;
};

BOOL CALLBACK FindBox(HWND window, LPARAM data) {
  Search& search = *reinterpret_cast<Search*>(data);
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
  std::vector<char> text(::GetWindowTextLengthA(window) + 1);
  int n = ::GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
  return std::string(text.data(), n > 0 ? n : 0);
}

// A message box shows its text in the static control with id 0xFFFF.
std::string BoxText(HWND box) {
  HWND label = ::GetDlgItem(box, 0xFFFF);
  return label ? WindowText(label) : std::string();
}

void WriteOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: boxwatch <timeout-seconds> <program> [argument...]\n",
               stderr);
    return 2;
  }
  // The boxes are compared byte for byte: no "\r" added on the way out.
  _setmode(_fileno(stdout), _O_BINARY);
  DWORD timeout_ms = static_cast<DWORD>(std::atoi(argv[1])) * 1000;
  std::string command_line = SkipToken(SkipToken(::GetCommandLineA()));

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child = {};
  if (!::CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &startup, &child)) {
    std::fprintf(stderr, "boxwatch: cannot start %s (error %lu)\n",
                 command_line.c_str(), ::GetLastError());
    return 2;
  }
  ::CloseHandle(child.hThread);

  DWORD started = ::GetTickCount();
  bool timed_out = false;
  while (::WaitForSingleObject(child.hProcess, 20) == WAIT_TIMEOUT) {
    if (::GetTickCount() - started > timeout_ms) {
      ::TerminateProcess(child.hProcess, STILL_ACTIVE);
      ::WaitForSingleObject(child.hProcess, INFINITE);
      timed_out = true;
      break;
    }
    Search search = {child.dwProcessId, nullptr};
    ::EnumWindows(FindBox, reinterpret_cast<LPARAM>(&search));
    if (!search.found) continue;
    WriteOut(WindowText(search.found) + ": " + BoxText(search.found) + "\n");
    ::PostMessageA(search.found, WM_COMMAND, IDOK, 0);
    // The next box may only be looked for once this one is gone, or it would
    // be reported twice.
    while (::IsWindow(search.found) &&
           ::WaitForSingleObject(child.hProcess, 20) == WAIT_TIMEOUT &&
           ::GetTickCount() - started <= timeout_ms) {
    }
  }
  DWORD code = STILL_ACTIVE;
  if (!timed_out) ::GetExitCodeProcess(child.hProcess, &code);
  ::CloseHandle(child.hProcess);
  return static_cast<int>(code);
}
