// The driver: one pass over the arguments, switches, sources, failure
// messages and the end of the run.
#pragma once

#include <cstdint>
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
/// /E in either case; other letters are ignored; /C runs its check through
/// ProcessCheck while Run.Checking, else does nothing) and returns index + 1.
/// Returns `index` unchanged when the argument is not a switch or does not
/// exist.
std::int32_t ParseSwitch(std::int32_t index);

/// Decodes `source` and writes it into `file_name` at `offset`, reporting a
/// failure.  Returns the failure, kNone on success.
Failure ProcessSource(const std::string& file_name, const std::string& source,
                      std::uint64_t& offset);

/// The check of a /C argument (the whole argument, for the detail): decodes
/// its value and compares it with Run.TargetFile at Run.WriteOffset, as the
/// file was before the run, reporting a failure.  Moves no offset and writes
/// nothing.  Returns the failure, kNone when the bytes are there.
Failure ProcessCheck(const std::string& argument);

/// The check pass's stand-in for ProcessSource: moves Run.WriteOffset past
/// the bytes `source` would write, and grows the size Run.TargetSizes holds
/// for Run.TargetFile where they would run past its end; a source that would
/// fail moves nothing.  Writes, reads and reports nothing.
void PassOverSource(const std::string& source);

/// True when an argument is a /C switch, in either case.
bool HoldsChecks();

/// The check pass, before the argument pass of a run that holds a check:
/// walks the arguments once as the run would, switches applied, sources
/// counted by PassOverSource and every /C compared by ProcessCheck, each
/// failure reported where it stands.  Returns true when every check held,
/// with the run state back at its start values for the argument pass; false,
/// with the state as the walk left it (the last check failure in
/// Run.LastErrorCode, /S and /E as they stand at the end), when any failed.
bool RunChecks();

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

/// One whole run over `os`'s arguments: the check pass when the run holds a
/// check, then, unless a check failed, the argument pass.  Ends the process
/// through FinishRun; returns only on a platform whose EndProcess returns.
void RunVelkor(Platform& os);

}  // namespace velkor
