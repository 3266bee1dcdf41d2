#include "velkor.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "patch.h"
#include "plan.h"
#include "state.h"
#include "ubaze.h"
#include "undo.h"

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
// handed to `source`.  The plan pass and the argument pass walk alike.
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

// /S and /E alone, for a run that patches nothing.
void ApplyQuietSwitches() {
  for (std::size_t i = 1; i <= Run.Arguments.size(); ++i) {
    const std::string& a = Run.Arguments[i - 1];
    if (a.size() > 1 && a[0] == '/' &&
        (AsciiUpper(a[1]) == 'S' || AsciiUpper(a[1]) == 'E')) {
      ParseSwitch(static_cast<std::int32_t>(i));
    }
  }
}

// The end of a run that holds its targets.  Each name must still lead to
// the file the run holds.  Under /U every target written is synced, or,
// after any failure, every byte and size is put back from the record
// through the held handles (never through a name), and the record then
// goes; so does the record of a run that changed nothing.  Then the held
// files are closed and the messages held back until then are shown.
void FinishHeldRun(const FileId& record, bool recorded, bool unchanged) {
  Platform& os = *Run.Os;
  for (const HeldFile& held : Run.Held) {
    if (!StillNamed(os, held)) ReportError(Failure::kWrongFile, held.Name);
  }
  if (recorded) {
    bool failed = Run.Departed || Run.LastErrorCode != Failure::kNone;
    std::vector<FileHandle> handles;
    for (const FileId& id : Run.Plan.Recorded) {
      const HeldFile* held = FindHeld(id);
      handles.push_back(held ? held->Handle : kNoFile);
      if (!failed && (!held || !os.SyncFile(held->Handle))) {
        ReportError(Failure::kWriteFailed, held ? held->Name : "");
        failed = true;
      }
    }
    if (!failed && unchanged) {
      // Every write put back the bytes that were there: nothing to take
      // back.
      os.RemoveFile(Run.UndoRecord, record);
    } else if (failed) {
      if (TakeBack(os, Run.UndoRecord, false, ReportError, &record, &handles) ==
          Failure::kNone) {
        // Every target is as the run found it: no way back is left to keep.
        os.RemoveFile(Run.UndoRecord, record);
      } else {
        ReportError(Failure::kWriteFailed, "/R" + Run.UndoRecord);
      }
    }
  }
  ReleaseHeld(os);
  os.RestoreOpenFileLimit();
  Run.DeferMessages = false;
  for (const auto& [title, text] : Run.Deferred) os.ShowMessage(title, text);
  Run.Deferred.clear();
}

// /R: the run in the record taken back, and nothing else.
void RestoreRun(Platform& os) {
  ApplyQuietSwitches();
  const Failure result = TakeBack(os, Run.RestoreRecord, true, ReportError);
  if (result == Failure::kWrongSource) {
    ReportError(result, "/R" + Run.RestoreRecord);
  }
  if (result != Failure::kNone) {
    FinishRun(Run.ExitStatusMode ? RunStatus() : 0);
    return;
  }
  // A run taken back, or one with nothing left to take back, succeeded: no
  // usage text.
  ResizeBuffer(0);
  os.EndProcess(0);
}

// The plan: the argument pass itself, over a platform that writes nothing,
// so that each check is made where the bytes will land.  Opens and holds
// every target.  True when every check held and the run may write.
bool PlanRun(PlanPlatform& plan) {
  Platform& os = *Run.Os;
  Run.Os = &plan;
  Run.Planning = true;
  PassArguments([](const std::string& source) {
    const Failure result =
        ProcessSource(Run.TargetFile, source, Run.WriteOffset);
    if (Run.Plan.Steps.size() <= static_cast<std::size_t>(Run.Step)) {
      Run.Plan.Steps.resize(static_cast<std::size_t>(Run.Step) + 1);
    }
    PlannedStep& step = Run.Plan.Steps[static_cast<std::size_t>(Run.Step)];
    step.Planned = true;
    step.Result = result;
    step.OffsetAfter = Run.WriteOffset;
  });
  Run.Planning = false;
  Run.Os = &os;
  // Under /U the plan told the target it could not hold already.
  if (!Run.Unheld.empty() && Run.LastErrorCode == Failure::kNone) {
    ReportError(Failure::kWrongFile, Run.Unheld);
  }
  // A run that holds a check writes nothing unless every check holds.
  if (Run.LastErrorCode == Failure::kNone) {
    if (auto gone = HoldCheckedBytes(os)) {
      ReportError(Failure::kUnexpectedBytes, std::to_string(*gone));
    }
  }
  return Run.LastErrorCode == Failure::kNone;
}

// The argument pass held to the plan, from a state reset as for a run
// without checks.  A step that ends otherwise than planned is a failure of
// its own, and no later source is written.
void GuardedPass(Platform& os) {
  ResetPassState();
  GuardPlatform guard(os);
  Run.Os = &guard;
  PassArguments([&os](const std::string& source) {
    if (Run.Departed) return;
    const Failure result =
        ProcessSource(Run.TargetFile, source, Run.WriteOffset);
    // Before a later step reads the storage under a device written here.
    if (const HeldFile* failed = SyncHeldDevices(os)) {
      ReportError(Failure::kWriteFailed, failed->Name);
      Run.Departed = true;
      return;
    }
    const std::vector<PlannedStep>& steps = Run.Plan.Steps;
    const std::size_t at = static_cast<std::size_t>(Run.Step);
    if (at >= steps.size() || !steps[at].Planned ||
        steps[at].Result != result ||
        steps[at].OffsetAfter != Run.WriteOffset) {
      Run.Departed = true;
      // A failure was told as it happened; a step that succeeded but ended
      // elsewhere (a source shorter or longer than the plan read) is told
      // here.
      if (result == Failure::kNone) {
        ReportError(Failure::kWrongSource, source);
      }
    }
  });
  Run.Os = &os;
}

// A run with checks or a way back: one transaction over the targets the
// plan found, held from the plan to the end; no message shows while one is
// held.
void HeldRun(Platform& os) {
  Run.Holding = true;
  Run.DeferMessages = true;
  Run.OpenFileLimit = os.RaiseOpenFileLimit();
  const bool undo = !Run.UndoRecord.empty();
  PlanPlatform plan(os);
  FileId record;
  bool unchanged = false;
  bool recorded = false;
  if (PlanRun(plan)) {
    // The way back is on the storage before the first byte changes.
    recorded = undo && !Run.Plan.Writes.empty();
    std::string blame;
    if (recorded &&
        !WriteUndoRecord(os, plan, Run.UndoRecord, record, unchanged, blame)) {
      ReportError(Failure::kWrongFile, blame);
      recorded = false;
    } else {
      GuardedPass(os);
    }
  }
  FinishHeldRun(record, recorded, unchanged);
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
      ProcessCheck(Run.Arguments[index - 1]);
      break;
    default:
      break;
  }
  return index + 1;
}

Failure ProcessSource(const std::string& file_name, const std::string& source,
                      std::uint64_t& offset) {
  ++Run.Step;
  Run.ErrorDetail = source;
  Failure result = Failure::kWrongSource;
  // The count takes in the rest of a large file source; the buffer holds
  // Run.DataLength bytes of it, and PatchFile copies the rest from
  // Run.DataRest.
  const std::int64_t count = DecodeSource(source);
  if (count != 0) {
    result = PatchFile(file_name, offset, Run.DataBuffer.get(), Run.DataLength);
  }
  // The plan pass reports only checks: the argument pass reports the rest,
  // once.  A run that keeps its way back stops after a plan that failed, so
  // that plan reports for it.
  if (result != Failure::kNone && (!Run.Planning || !Run.UndoRecord.empty())) {
    if (Run.Unexpected) {
      // The write was stopped because a check's bytes had changed since
      // the check: that is the failure to tell.
      result = Failure::kUnexpectedBytes;
      Run.ErrorDetail = std::to_string(*Run.Unexpected);
      Run.Unexpected.reset();
    } else if (Run.Departed && result == Failure::kWriteFailed) {
      // The guard stopped a write the plan did not make: the source is not
      // the size, bytes or storage the plan read.
      result = Failure::kWrongSource;
      Run.ErrorDetail = source;
    }
    ReportError(result, Run.ErrorDetail);
  }
  return result;
}

Failure ProcessCheck(const std::string& argument) {
  ++Run.Step;
  // Every check is made in the plan pass, before anything is written.
  if (!Run.Planning) return Failure::kNone;
  Run.ErrorDetail = argument;
  Failure result = Failure::kWrongSource;
  const std::string_view value = argument.size() > 2
                                     ? std::string_view(argument).substr(2)
                                     : std::string_view();
  // The end is the one the run gives the target by this point, the plan's.
  // The target is held from here to the end of the run and read through
  // that handle; one that takes no writes is looked up by name, and then
  // opened only after a file source, since with one descriptor left the
  // source's rest and the target cannot both be open.
  Platform& plan = *Run.Os;
  std::int64_t end = kMissingFile;
  FileId target;
  const FileHandle held = plan.OpenWrite(Run.TargetFile);
  const HeldFile* holding = HeldAs(held);
  if (holding && holding->Readable) {
    plan.Identify(held, target);
    end = plan.SeekEnd(held);
    if (end < 0) end = kUnopenableFile;
  } else if (plan.LookUp(Run.TargetFile, target, end) && end < 0) {
    end = kUnopenableFile;
  }
  // Both sides are compared as they were before the run.
  Run.Os = Run.System;
  const std::int64_t length = DecodeSource(value);
  std::vector<std::uint64_t> prints;
  if (length != 0) {
    result =
        CheckFile(Run.TargetFile, Run.WriteOffset, end, Run.DataBuffer.get(),
                  Run.DataLength, holding && holding->Readable ? held : kNoFile,
                  value[0] == '@' ? &prints : nullptr);
  }
  Run.Os = &plan;
  if (result == Failure::kNone) {
    // Bytes the argument gave are the file's before the run, now checked:
    // nothing need be read again for them.
    std::string bytes;
    if (value[0] != '@') bytes.assign(Run.DataBuffer.get(), Run.DataLength);
    Run.Plan.Checks.push_back(
        PlannedCheck{Run.Step,
                     target,
                     Run.TargetFile,
                     static_cast<std::int64_t>(Run.WriteOffset),
                     length,
                     std::move(bytes),
                     {},
                     std::move(prints)});
  } else {
    ReportError(result, Run.ErrorDetail);
  }
  return result;
}

bool HoldsChecks() {
  return std::any_of(
      Run.Arguments.begin(), Run.Arguments.end(), [](const std::string& a) {
        return a.size() > 1 && a[0] == '/' && AsciiUpper(a[1]) == 'C';
      });
}

std::optional<std::string> RecordSwitches() {
  const std::vector<std::string>& arguments = Run.Arguments;
  auto letter = [](const std::string& a) {
    return a.size() > 1 && a[0] == '/' ? AsciiUpper(a[1]) : '\0';
  };
  const bool restore =
      std::any_of(arguments.begin(), arguments.end(),
                  [&](const auto& a) { return letter(a) == 'R'; });
  bool seen = false;
  for (const std::string& a : arguments) {
    const char l = letter(a);
    if (l == 'U' || l == 'R') {
      // One record per run, named, and never both ways at once.
      if (seen || a.size() == 2 || (restore && l == 'U')) return a;
      seen = true;
      (l == 'U' ? Run.UndoRecord : Run.RestoreRecord) = a.substr(2);
    } else if (restore && l != 'S' && l != 'E') {
      return a;
    }
  }
  return std::nullopt;
}

void ReportError(Failure code, const std::string& detail) {
  if (code == Failure::kNone) return;
  if (!Run.SilentMode) {
    std::string text(ErrorMessage(code));
    text += '\n';
    text += detail;
    std::string title = ProgramTitle(Run.Os->ExecutableName());
    if (Run.DeferMessages) {
      Run.Deferred.emplace_back(std::move(title), std::move(text));
    } else {
      Run.Os->ShowMessage(title, text);
    }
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
  if (auto wrong = RecordSwitches()) {
    // Nothing runs: only the switches that say how to tell it are applied.
    ApplyQuietSwitches();
    ReportError(Failure::kWrongSource, *wrong);
    FinishRun(Run.ExitStatusMode ? RunStatus() : 0);
    return;
  }
  if (!Run.RestoreRecord.empty()) {
    RestoreRun(os);
    return;
  }
  if (HoldsChecks() || !Run.UndoRecord.empty()) {
    HeldRun(os);
  } else {
    PassArguments([](const std::string& source) {
      ProcessSource(Run.TargetFile, source, Run.WriteOffset);
    });
  }
  // Without /E every run exits 0, as scripts written for that expect.
  FinishRun(Run.ExitStatusMode ? RunStatus() : 0);
}

}  // namespace velkor
