// The run state: the variables a run shares between the driver and the patch
// engine, in one place so that a run can be reset and driven from tests.  What
// the engine keeps for itself between its calls (the rest of a large file
// source) is private to patch.cc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace velkor {

/// What a source or a run ended with; each failure names one message.
enum class Failure : std::uint8_t {
  kNone = 0,
  kUsage = 1,            // the usage text, at the end of a run
  kWrongSource = 2,      // "Wrong source specified!"
  kWrongFile = 3,        // "Wrong file specified!"
  kWriteFailed = 4,      // "Couldn't write to file!"
  kOffsetBeyondEnd = 5,  // "Offset bigger then file size!"
};

struct RunState {
  /// The system the run talks to; set by ResetRunState.
  Platform* Os = nullptr;
  /// The process's arguments; argument i (counted from 1) is Arguments[i-1].
  std::vector<std::string> Arguments;
  /// Name of the file being patched; empty until the first plain argument or
  /// a /F switch.
  std::string TargetFile;
  /// Offset in the target at which the next source lands.  Kept in 64 bits so
  /// that sources written past 4 GiB follow one another and never wrap.
  std::uint64_t WriteOffset = 0;
  /// When true no message box is shown; failures are still recorded.
  bool SilentMode = false;
  /// Code of the most recently reported failure; never reset during a run.
  Failure LastErrorCode = Failure::kNone;
  /// The line shown under a failure message.
  std::string ErrorDetail;
  /// The bytes of the current source, one heap block of at least
  /// DataLength + 1 bytes, or null.
  char* DataBuffer = nullptr;
  /// Number of valid bytes in DataBuffer.
  std::int64_t DataLength = 0;
};

/// The state of the current run.
extern RunState Run;

/// Releases the buffer the previous run left behind, sets every field to its
/// start value, with `os` as the run's system, and lets the patch engine
/// forget what it carried between its calls.  A file the previous run left
/// open is forgotten, not closed: its platform may be gone (a run that ends
/// through FinishRun leaves none).
void ResetRunState(Platform& os);

}  // namespace velkor
