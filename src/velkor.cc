#include "velkor.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "patch.h"
#include "state.h"
#include "ubaze.h"

namespace velkor {

const char kUsageText[] =
    "Syntax:\n"
    "  Velkor { /F<Filename> [/S] [/O<Offset>] <Source> }\n"
    "  Velkor [/S] <Filename> [/O<Offset>] <Source>\n"
    "\n"
    "  - <Filename>:  File in which to performe the replacement\n"
    "  - <Offset>:  <DecNr> | $<HexNr> | 0<OctNr>\n"
    "  - <Source>:  <String> | $<HexString> | @<Filename>";

namespace {

const char* const kErrorMessages[] = {
    kUsageText,
    "Wrong source specified!",
    "Wrong file specified!",
    "Couldn't write to file!",
    "Offset bigger then file size!",
    "Unexpected bytes in file!",
};

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// One pass over the arguments, left to right: switches applied, the first
// plain argument taken as the target while there is none, every other one
// handed to `source`.  The check pass and the argument pass walk alike.
template <typename Source>
void PassArguments(Source source) {
  const std::int32_t count = static_cast<std::int32_t>(Run.Arguments.size());
  std::int32_t i = 1;
  while (i <= count) {
    const std::int32_t next = ParseSwitch(i);
    if (next != i) {
      i = next;
      continue;
    }
    const std::string& argument = Run.Arguments[i - 1];
    if (Run.TargetFile.empty()) {
      Run.TargetFile = argument;
    } else {
      source(argument);
    }
    ++i;
  }
}

// The size the check pass gives `name` so far, taken from the file the first
// time the pass meets it.
std::int64_t& KnownTargetSize(const std::string& name) {
  auto [known, is_new] = Run.TargetSizes.try_emplace(name, 0);
  if (is_new) known->second = TargetSize(name);
  return known->second;
}

}  // namespace

std::string_view ErrorMessage(Failure code) {
  auto index = static_cast<std::uint8_t>(code);
  if (index < 1 || index > std::size(kErrorMessages)) return {};
  return kErrorMessages[index - 1];
}

std::string ProgramTitle(std::string_view executable_name) {
  std::string title(executable_name.substr(0, executable_name.find('.')));
  for (std::size_t i = 1; i < title.size(); ++i)
    title[i] = AsciiLower(title[i]);
  return title;
}

std::int32_t ParseNumber(std::string_view text) {
  if (text.empty()) return 0;
  if (text[0] == '$') return BaseToInt(text.substr(1), 16);
  if (text[0] == '0') return BaseToInt(text.substr(1), 8);
  return BaseToInt(text, 10);
}

std::int32_t ParseSwitch(std::int32_t index) {
  if (index < 1 || static_cast<std::size_t>(index) > Run.Arguments.size()) {
    return index;
  }
  std::string_view argument = Run.Arguments[index - 1];
  if (argument.empty() || argument[0] != '/') return index;
  char letter = argument.size() > 1 ? AsciiUpper(argument[1]) : '\0';
  std::string_view value =
      argument.size() > 2 ? argument.substr(2) : std::string_view();
  switch (letter) {
    case 'F':
      Run.TargetFile = value;
      break;
    case 'O':
      // A /O switch names a 32-bit offset, even though writing goes on past
      // 4 GiB.
      Run.WriteOffset = static_cast<std::uint32_t>(ParseNumber(value));
      break;
    case 'S':
      Run.SilentMode = value.empty() || value == "+";
      break;
    case 'E':
      Run.ExitStatusMode = value.empty() || value == "+";
      break;
    case 'C':
      // Every check is made in the check pass; the argument pass passes over
      // them.
      if (Run.Checking) ProcessCheck(Run.Arguments[index - 1]);
      break;
    default:
      break;
  }
  return index + 1;
}

Failure ProcessSource(const std::string& file_name, const std::string& source,
                      std::uint64_t& offset) {
  Run.ErrorDetail = source;
  Failure result = Failure::kWrongSource;
  // The count takes in the rest of a large file source; the buffer holds
  // Run.DataLength bytes of it, and PatchFile copies the rest from
  // Run.DataRest.
  const std::int64_t count = DecodeSource(source);
  if (count != 0) {
    result = PatchFile(file_name, offset, Run.DataBuffer.get(), Run.DataLength);
  }
  if (result != Failure::kNone) ReportError(result, Run.ErrorDetail);
  return result;
}

Failure ProcessCheck(const std::string& argument) {
  Run.ErrorDetail = argument;
  Failure result = Failure::kWrongSource;
  const std::string_view value = argument.size() > 2
                                     ? std::string_view(argument).substr(2)
                                     : std::string_view();
  // The target's size is taken before a file source is opened: with one
  // descriptor left, the source's rest and the target cannot both be open.
  const std::int64_t end = KnownTargetSize(Run.TargetFile);
  if (DecodeSource(value) != 0) {
    result = CheckFile(Run.TargetFile, Run.WriteOffset, end,
                       Run.DataBuffer.get(), Run.DataLength);
  }
  if (result != Failure::kNone) ReportError(result, Run.ErrorDetail);
  return result;
}

void PassOverSource(const std::string& source) {
  const std::int64_t length = SourceLength(source);
  if (length <= 0) return;
  std::int64_t& size = KnownTargetSize(Run.TargetFile);
  if (size < 0 || Run.WriteOffset > static_cast<std::uint64_t>(size)) return;
  Run.WriteOffset += static_cast<std::uint64_t>(length);
  size = std::max(size, static_cast<std::int64_t>(Run.WriteOffset));
}

bool HoldsChecks() {
  return std::any_of(
      Run.Arguments.begin(), Run.Arguments.end(), [](const std::string& a) {
        return a.size() > 1 && a[0] == '/' && AsciiUpper(a[1]) == 'C';
      });
}

bool RunChecks() {
  Run.Checking = true;
  PassArguments(PassOverSource);
  Run.Checking = false;
  if (Run.LastErrorCode != Failure::kNone) return false;
  // The argument pass starts from scratch, as a run without checks does.
  std::vector<std::string> arguments = std::move(Run.Arguments);
  ResetRunState(*Run.Os);
  Run.Arguments = std::move(arguments);
  return true;
}

void ReportError(Failure code, const std::string& detail) {
  if (code == Failure::kNone) return;
  if (!Run.SilentMode) {
    std::string text(ErrorMessage(code));
    text += '\n';
    text += detail;
    Run.Os->ShowMessage(ProgramTitle(Run.Os->ExecutableName()), text);
  }
  Run.LastErrorCode = code;
}

std::int32_t RunStatus() {
  if (Run.LastErrorCode > Failure::kUsage) {
    return static_cast<std::int32_t>(Run.LastErrorCode);
  }
  // The same test as FinishRun's for the usage text: a processed source
  // leaves its bytes in the buffer, a failed one was counted above.
  return Run.DataBuffer ? 0 : 1;
}

void FinishRun(std::int32_t exit_code) {
  if (Run.LastErrorCode > Failure::kUsage || !Run.DataBuffer) {
    ReportError(Failure::kUsage, "");
  }
  ResizeBuffer(0);
  Run.Os->EndProcess(exit_code);
}

void RunVelkor(Platform& os) {
  ResetRunState(os);
  Run.Arguments = os.Arguments();
  // A run that holds a check writes nothing unless every check holds.
  if (HoldsChecks() && !RunChecks()) {
    FinishRun(Run.ExitStatusMode ? RunStatus() : 0);
    return;
  }
  PassArguments([](const std::string& source) {
    ProcessSource(Run.TargetFile, source, Run.WriteOffset);
  });
  // Without /E every run exits 0, as scripts written for that expect.
  FinishRun(Run.ExitStatusMode ? RunStatus() : 0);
}

}  // namespace velkor
