// The driver: one pass over the arguments, switches, sources, failure
// messages and the end of the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "state.h"

namespace velkor {

/// The usage text, shown (followed by a line feed) at the end of a run that
/// failed or did nothing.
extern const char kUsageText[];

/// The message of failure `code`, the usage text for kUsage; empty for
/// kNone.
std::string_view ErrorMessage(Failure code);

/// The caption of message boxes for an executable file name: cut at its
/// first ".", every character after the first in lower case.
std::string ProgramTitle(std::string_view executable_name);

/// The value of an offset text: "$" then hexadecimal, a leading "0" then
/// octal, else decimal, modulo 2^32.  Any bad digit gives 0, as does an empty
/// text.
std::int32_t ParseNumber(std::string_view text);

/// Applies argument `index` (counted from 1) when it is a switch (/F, /O, /S,
/// /E in either case; /C goes to ProcessCheck; other letters are ignored)
/// and returns index + 1.
/// Returns `index` unchanged when the argument is not a switch or does not
/// exist.
std::int32_t ParseSwitch(std::int32_t index);

/// Decodes `source` and writes it into `file_name` at `offset`, reporting a
/// failure (in the plan pass, none: the argument pass reports it).  A write
/// stopped because a check's range no longer holds its bytes is reported as
/// kUnexpectedBytes at the first differing offset (Run.Unexpected), not as
/// the write's failure.  Counts one step.  Returns the failure, kNone on
/// success.
Failure ProcessSource(const std::string& file_name, const std::string& source,
                      std::uint64_t& offset);

/// The check of a /C argument (the whole argument, for the detail); counts
/// one step.  In the plan pass it decodes its value and compares it with
/// Run.TargetFile at Run.WriteOffset, both as the files were before the run
/// (through Run.System), against the end the plan gives the target by this
/// point, reporting a failure; a check that holds goes into Run.Plan.Checks
/// with the bytes it found.  In the argument pass it does nothing.  Moves no
/// offset and writes nothing.  Returns the failure, kNone when the bytes are
/// there (and always in the argument pass).
Failure ProcessCheck(const std::string& argument);

/// True when an argument is a /C switch, in either case.
bool HoldsChecks();

/// Takes the record switches of the run: Run.UndoRecord from /U<record>,
/// Run.RestoreRecord from /R<record>.  Returns the first argument that makes
/// the run wrong (an empty or second /U or /R, /U with /R, or, beside /R,
/// anything but /S and /E), nothing when there is none.
std::optional<std::string> RecordSwitches();

/// Shows failure `code` with `detail` under it (unless silent) and records it
/// in Run.LastErrorCode.  kNone does nothing.
void ReportError(Failure code, const std::string& detail);

/// The exit status of the run so far, for scripts: the code of the last
/// failure a source or check reported (2 to 6) when any failed; else 1 when no
/// source was processed (the runs that end with the usage text for that
/// reason); else 0.  Read before FinishRun, which records the usage text as a
/// failure.
std::int32_t RunStatus();

/// Ends the run: the usage text when a source failed or none was processed,
/// then the buffer released and the process ended with `exit_code`.
void FinishRun(std::int32_t exit_code);

/// One whole run over `os`'s arguments.  A run that holds a check first makes
/// its plan (the argument pass over a PlanPlatform, checks made, nothing
/// written); unless a check failed, the argument pass then runs over a
/// GuardPlatform that holds it to that plan, and writes no source after the
/// first that ends otherwise than the plan said (another failure, another
/// offset) or that the guard stopped.  Any other run is the argument pass
/// alone.  Ends the process
/// through FinishRun; returns only on a platform whose EndProcess returns.
void RunVelkor(Platform& os);

}  // namespace velkor
