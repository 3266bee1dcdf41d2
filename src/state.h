// The run state: the variables a run shares between the driver and the patch
// engine, in one place so that a run can be reset and driven from tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

/// One write a source makes, as the plan pass records it: `Length` bytes
/// into the file `File` at `Position`.  The bytes are `Bytes`, or, when
/// `FromSource`, those the file `Source` (opened by `SourceName`) held at
/// `SourcePosition` when the step began.
struct PlannedWrite {
  int Step = 0;
  FileId File;
  std::int64_t Position = 0;
  std::int64_t Length = 0;
  std::string Bytes;
  bool FromSource = false;
  FileId Source;
  std::string SourceName;
  std::int64_t SourcePosition = 0;
  /// Under /U only: the fingerprint (Hash64) of each kPrintBlock bytes of
  /// the write's first `Printed`, counted from its position (the last may
  /// be shorter).  `Printed` stops at the target's size before the run:
  /// past it a take-back accepts any bytes.
  std::vector<std::uint64_t> Prints;
  std::int64_t Printed = 0;
  /// Made by the system's copy or a clone, not from bytes in memory.
  bool Copied = false;
  /// Of a write from a file source's bytes in memory: Hash64 of the bytes
  /// the plan read, which the write must put down.
  std::optional<std::uint64_t> Seen;
  /// Of a write from a file source: the source's size and change time when
  /// the plan opened it (Platform::FileState), where the system tells them.
  /// The argument pass finds the source so just before and after it copies
  /// or clones, unless the run itself wrote that file since.
  bool SourceStated = false;
  std::int64_t SourceSize = 0;
  std::int64_t SourceChanged = 0;
  /// Under /U only: where the record holds the write's first `Printed`
  /// bytes, cloned there from its source in place of Prints; -1 when it
  /// does not.
  std::int64_t Area = -1;
};

/// How the plan pass ended a source: its failure, the offset after it, and
/// the file it opened for writing, if any.
struct PlannedStep {
  bool Planned = false;
  Failure Result = Failure::kNone;
  std::uint64_t OffsetAfter = 0;
  bool HasTarget = false;
  FileId Target;
  /// The name the target was opened by.
  std::string TargetName;
};

/// Bytes a file held at `Offset`.
struct HeldBytes {
  std::int64_t Offset = 0;
  std::string Bytes;
};

/// A check that held: `Length` bytes at `Offset` of the file `File` (named
/// `Name`).  `Bytes` are those bytes where the argument itself gave them (a
/// text or "$"), empty for "@", whose bytes `Prints` stand for.  `Held` are the
/// bytes of that range that the run's writes touch, as the file held them
/// before the run.
struct PlannedCheck {
  int Step = 0;
  FileId File;
  std::string Name;
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
  std::string Bytes;
  std::vector<HeldBytes> Held;
  /// For "@": Hash64 of each kPrintBlock bytes of the range as the check
  /// compared them, counted from `Offset`: the bytes Held is read as later
  /// must be these.
  std::vector<std::uint64_t> Prints;
};

/// A target that a run with checks or a way back holds from its plan to its
/// end: every write, sync and take-back of that file goes through `Handle`,
/// never through a name, which another program may move meanwhile.
struct HeldFile {
  /// What the system says the file is; `Known` is false where it could not
  /// tell, and the file is then taken as no other.
  FileId Id;
  bool Known = false;
  /// The name the run first opened it by.
  std::string Name;
  FileHandle Handle = kNoFile;
  /// Opened for reading too; false where the file took writes only.
  bool Readable = false;
};

/// What the plan pass found a run will do, for the argument pass to hold to.
struct RunPlan {
  /// By step; a step that is no source has an entry not Planned.
  std::vector<PlannedStep> Steps;
  /// In the order they were made.
  std::vector<PlannedWrite> Writes;
  std::vector<PlannedCheck> Checks;
  /// Under /U: the record the run made, once it is made.
  FileId Record;
  /// Under /U: the targets in the order the record names them.
  std::vector<FileId> Recorded;
  /// What the system answered the plan when asked whether a source and a
  /// target share storage at different shifts, so that the argument pass,
  /// asking the same of the same files, takes its answer rather than
  /// walking the storage again.
  struct StorageAnswer {
    FileId Source;
    std::int64_t From = 0;
    std::int64_t FromSize = 0;
    FileId Target;
    std::int64_t To = 0;
    std::int64_t ToSize = 0;
    bool Shifted = false;
  };
  std::vector<StorageAnswer> Storage;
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
  /// The source or check the run has reached: each counts one, in the
  /// order of the arguments, from 1; 0 before the first.
  int Step = 0;
  /// True while the plan pass of a run that holds a check runs: checks
  /// compare, sources are recorded and not written, and no failure but a
  /// check's is reported.
  bool Planning = false;
  /// The system itself, beneath any platform a pass runs over (Os): checks
  /// read the files through it, as they were before the run.
  Platform* System = nullptr;
  /// The plan of a run that holds a check; empty in other runs.
  RunPlan Plan;
  /// True through a run with checks or a way back: its targets are opened
  /// once, by the plan, and held in Held until the run ends.
  bool Holding = false;
  std::vector<HeldFile> Held;
  /// How many files the process may have open in a held run, -1 for no
  /// limit; and the first target that could not be held within it.
  std::int64_t OpenFileLimit = -1;
  std::string Unheld;
  /// True once the argument pass of a run with checks has left its plan: no
  /// later source is written.
  bool Departed = false;
  /// Where a check's range no longer held its bytes, found just before a
  /// write over it: reported in place of the failure of the write it
  /// stopped.
  std::optional<std::uint64_t> Unexpected;
  /// The record of a run that keeps its way back (/U); empty in other runs.
  std::string UndoRecord;
  /// The record of a run taken back (/R); empty in other runs.
  std::string RestoreRecord;
  /// True while messages wait for the end of a run that may put its bytes
  /// back first: ReportError keeps them in Deferred, title and text.
  bool DeferMessages = false;
  std::vector<std::pair<std::string, std::string>> Deferred;
};

/// Byte ranges, each [first, second), sorted and merged where they overlap
/// or touch: the places a run's writes reach, one entry per stretch.
std::vector<std::pair<std::int64_t, std::int64_t>> MergedRanges(
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges);

/// The state of the current run.
extern RunState Run;

/// Sets every field to its start value, with `os` as the run's system: the
/// buffer the previous run left behind is released, and the rest of a file
/// source or the held files it left open are forgotten, not closed, since
/// their platform may be gone (a run that ends through FinishRun leaves
/// none).
void ResetRunState(Platform& os);

/// Sets the fields one pass over the arguments changes (the target, the
/// offset, the switches, the failures, the buffer, the step) to their start
/// values, for the argument pass after a plan; what the run as a whole holds
/// (its arguments, plan, held files, record and waiting messages) stays.
void ResetPassState();

}  // namespace velkor
