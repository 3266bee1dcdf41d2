// Starting the built program as a process, for the tests of whole runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

struct ProcessResult {
  int exit_code = -1;  // -1 when the program did not end by itself
  /// The message boxes of the run, each as "title: text" and a line feed.
  std::string boxes;
  /// Anything else the program printed; a run prints nothing else.
  std::string stray_output;
  /// Why a run had to be killed: the step it was waiting on and the last box
  /// it showed.  Empty when the program ended by itself.
  std::string stalled;
};

/// How the test closes a message box on Windows: with the OK button's
/// command, or with a key pressed on the X display, as a user at the keyboard
/// does.
enum class CloseBox { kOkButton, kReturnKey, kEscapeKey };

/// Runs `program` with `arguments` in the folder `dir` and waits at most
/// `timeout_seconds` for it to end (then kills it); on Windows the wait also
/// allows for the time the system takes to start the program.  On Linux the
/// program sees `display` as its DISPLAY and no WAYLAND_DISPLAY; with none,
/// its boxes land on standard error.
ProcessResult RunProgram(const std::string& program,
                         const std::vector<std::string>& arguments,
                         const std::string& dir, int timeout_seconds = 30,
                         const std::optional<std::string>& display = {});

/// What a run of RunProgramUnder starts under, beyond what RunProgram gives.
struct StartConditions {
  /// The program's file-size limit (RLIMIT_FSIZE) in bytes; negative keeps
  /// the test's own.
  long long file_size_limit = -1;
  /// Standard error is a pipe whose reader has gone, so that whatever the
  /// program writes there is refused (and `boxes` stays empty).
  bool stderr_reader_gone = false;
  /// Standard descriptors (0, 1 or 2) the program starts without, as cron
  /// and some launchers start programs.
  std::vector<int> closed_descriptors;
  /// When set, standard error is a pipe of one page that the test reads only
  /// once the program has filled it: a first message longer than that (give
  /// a detail of 100,000 bytes) then waits on it, part written, while this
  /// runs, given the program's process id; then the test reads on.
  std::function<void(int pid)> while_first_message_waits;
  /// The program's DISPLAY, as for RunProgram; none when empty.
  std::optional<std::string> display;
};

/// RunProgram under `conditions`.  Linux only.
ProcessResult RunProgramUnder(const StartConditions& conditions,
                              const std::string& program,
                              const std::vector<std::string>& arguments,
                              const std::string& dir, int timeout_seconds = 30);

/// Runs the shell `script` in `dir` in a mount namespace of its own, with a
/// folder "mnt" made there, so that what it mounts goes with it; "$0" in the
/// script is `program`.  Waits at most `timeout_seconds`, as RunProgram.
/// Linux only; needs root.
ProcessResult RunWithPrivateMounts(const std::string& dir,
                                   const std::string& script,
                                   const std::string& program,
                                   int timeout_seconds = 30);

/// Windows only: the window of a message box that the process `process_id`
/// shows (as an integer, for the window's handle), 0 when it shows none.
std::intptr_t ShownBoxOf(unsigned long process_id);

/// Windows only: what a test looks at while a box is up, before it is
/// closed: the program's process id and the box's window (as an integer).
using WhileBoxUp =
    std::function<void(unsigned long process_id, std::intptr_t box)>;

/// Windows only: starts the program with `command_line` exactly as given (its
/// C runtime splits it into arguments) in the folder `dir`.  Box n is closed
/// as `close[n]` says, boxes past the end of the list with the OK button;
/// `while_box_up`, where given, sees each box first.
/// `timeout_seconds` bounds the run once started, as for RunProgram.  A
/// program that cannot start gives "cannot start <command line> (error <n>,
/// after <time>)" in `stray_output`, followed, where Wine's 32-bit side runs
/// emulated, by the lines Wine logged for that start; a run that started
/// logs them with its steps.
ProcessResult RunCommandLine(const std::string& command_line,
                             const std::string& dir, int timeout_seconds = 30,
                             const std::vector<CloseBox>& close = {},
                             const WhileBoxUp& while_box_up = {});

}  // namespace velkor
