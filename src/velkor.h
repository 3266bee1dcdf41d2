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
/// /E in either case; other letters are ignored) and returns index + 1.
/// Returns `index` unchanged when the argument is not a switch or does not
/// exist.
std::int32_t ParseSwitch(std::int32_t index);

/// Decodes `source` and writes it into `file_name` at `offset`, reporting a
/// failure.  Returns the failure, kNone on success.
Failure ProcessSource(const std::string& file_name, const std::string& source,
                      std::uint64_t& offset);

/// Shows failure `code` with `detail` under it (unless silent) and records it
/// in Run.LastErrorCode.  kNone does nothing.
void ReportError(Failure code, const std::string& detail);

/// The exit status of the run so far, for scripts: the code of the last
/// failure a source reported (2 to 5) when any failed; else 1 when no source
/// was processed (the runs that end with the usage text for that reason);
/// else 0.  Read before FinishRun, which records the usage text as a failure.
std::int32_t RunStatus();

/// Ends the run: the usage text when a source failed or none was processed,
/// then the buffer released and the process ended with `exit_code`.
void FinishRun(std::int32_t exit_code);

/// One whole run over `os`'s arguments.  Ends the process through
/// FinishRun; returns only on a platform whose EndProcess returns.
void RunVelkor(Platform& os);

}  // namespace velkor
