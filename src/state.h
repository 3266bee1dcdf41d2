// The run state: every variable a run shares between the driver and the patch
// engine, in one place so that a run can be reset and driven from tests.
#pragma once

#include <cstdint>
#include <limits>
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

/// A TargetLookupDue that has always passed.
inline constexpr std::int64_t kLookupDue =
    std::numeric_limits<std::int64_t>::min();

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
  /// Bytes allocated for DataBuffer.
  std::size_t DataBufferSize = 0;
  /// Number of valid bytes in DataBuffer.
  std::int64_t DataLength = 0;
  /// A file source longer than the buffer holds stays open here after
  /// DecodeSource: DataBuffer holds its first DataLength bytes, and PatchFile
  /// copies the SourceRest bytes after them straight into the target.
  /// kNoFile for every other source.
  FileHandle SourceFile = kNoFile;
  std::int64_t SourceRest = 0;
  /// The name SourceFile was opened by.
  std::string SourceName;
  /// The target PatchFile opened last, kept open for the sources after it
  /// that go to the same file; kNoFile when none is kept.
  FileHandle TargetHandle = kNoFile;
  /// The name TargetHandle was last looked up by, the size it had then plus
  /// what this run has written since, and the time (Platform::Microseconds)
  /// until which that answer stands; a lookup is due at once when the time
  /// has passed or is kLookupDue.
  std::string TargetName;
  std::int64_t TargetSize = 0;
  std::int64_t TargetLookupDue = kLookupDue;
};

/// The state of the current run.
extern RunState Run;

/// Releases what the previous run left behind and sets every field to its
/// start value, with `os` as the run's system.  Files the previous run left
/// open are forgotten, not closed: their platform may be gone (a run that
/// ends through FinishRun leaves none).
void ResetRunState(Platform& os);

}  // namespace velkor
