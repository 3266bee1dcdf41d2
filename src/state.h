// The run state: the variables a run shares between the driver and the patch
// engine, in one place so that a run can be reset and driven from tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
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
  kUnexpectedBytes = 6,  // "Unexpected bytes in file!"
};

/// Frees a block of DataBuffer, which ResizeBuffer allocates with malloc.
struct FreeBlock {
  void operator()(char* block) const { std::free(block); }
};

/// The bytes of a file source that did not fit in DataBuffer: the file stays
/// open from DecodeSource to the PatchFile after it, which copies them from
/// there into the target and closes it.
struct SourceRest {
  /// The source file, open for reading; kNoFile when the whole source is in
  /// DataBuffer.  Closed through the run's platform.
  FileHandle Handle = kNoFile;
  /// Bytes after those in DataBuffer, as many as the file had when opened.
  std::int64_t Length = 0;
  /// The name the file was opened by (after the "@").
  std::string Name;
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
  /// When true at the end of the run, the exit code tells how the run went
  /// (RunStatus); when false it is 0, whatever failed.
  bool ExitStatusMode = false;
  /// Code of the most recently reported failure; never reset during a run.
  Failure LastErrorCode = Failure::kNone;
  /// The line shown under a failure message.
  std::string ErrorDetail;
  /// The bytes of the current source, one heap block of at least
  /// DataLength + 1 bytes, or null.
  std::unique_ptr<char, FreeBlock> DataBuffer;
  /// Number of valid bytes in DataBuffer.
  std::int64_t DataLength = 0;
  /// Bytes allocated for DataBuffer, 0 when it is null.
  std::size_t DataCapacity = 0;
  /// The rest of a file source too large for DataBuffer, if any: with
  /// DataBuffer, the current source's bytes.
  SourceRest DataRest;
  /// True while the check pass walks the arguments: /C compares, and sources
  /// are counted, not written.
  bool Checking = false;
  /// The check pass's view of each target it has met, by name as given: the
  /// size the run would have given it so far, or kMissingFile or
  /// kUnopenableFile (patch.h).
  std::map<std::string, std::int64_t> TargetSizes;
};

/// The state of the current run.
extern RunState Run;

/// Sets every field to its start value, with `os` as the run's system: the
/// buffer the previous run left behind is released, and the rest of a file
/// source it left open is forgotten, not closed, since its platform may be
/// gone (a run that ends through FinishRun leaves none).
void ResetRunState(Platform& os);

}  // namespace velkor
