// Fuzzes whole runs in-process.  The input is an argument list (arguments
// separated by zero bytes); it runs in a scratch folder holding a few small
// files, and every run is checked against a plain model of what it must do:
// the files afterwards byte for byte (nothing outside the written ranges
// changes, nothing shrinks, nothing is created), the message boxes in order
// and the exit code.
//
// The model makes the argument pass as the run does, source by source, on
// its own copy of the files.  A run with a check (/C) is made as the program
// makes it: first that pass without writing faults, over a copy of the files,
// for the plan (each source's result and offset after, and the places it
// writes), with each check made where it stands, its end the plan's size of
// the target so far, its bytes compared with the files as they were before
// the run; a failed check: only the checks reported, nothing written.  Else
// the pass again with the faults, and after the first source whose result or
// offset differs from the plan's, no later source is written or reported.
// Besides the exact comparison, such a run must change no byte outside the
// plan's places, and none outside those of the sources up to the first
// departure.
//
// Runs that keep or take back an undo record (/U, /R) are left out: their
// own tables and power-cut test cover them, and record_fuzz the records /R
// reads.
//
// An input starting with 0xFF sets a write budget (its second byte) after
// which writes fail part way, as on a full disk; with 0xFE only the write
// that crosses it fails, as on a disk where space is freed again at once.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "state.h"
#include "test_util.h"
#include "velkor.h"

namespace {

namespace fs = std::filesystem;

// Keeps every run inside the scratch folder: plain names are looked up there,
// and a name with a folder part does not exist for the run.  (The working
// folder stays where it is: libFuzzer reads its corpus relative to it.)
class ConfinedPlatform : public velkor::TestPlatform {
 public:
  explicit ConfinedPlatform(const fs::path& dir) : dir_(dir) {}
  bool FileExists(const std::string& name) override {
    return Plain(name) && TestPlatform::FileExists(In(name));
  }
  bool LookUp(const std::string& name, velkor::FileId& id,
              std::int64_t& size) override {
    return Plain(name) && TestPlatform::LookUp(In(name), id, size);
  }
  velkor::FileHandle OpenRead(const std::string& name) override {
    return Plain(name) ? TestPlatform::OpenRead(In(name)) : velkor::kNoFile;
  }
  velkor::FileHandle OpenReadShared(const std::string& name) override {
    return Plain(name) ? TestPlatform::OpenReadShared(In(name))
                       : velkor::kNoFile;
  }
  velkor::FileHandle OpenWrite(const std::string& name) override {
    return Plain(name) ? TestPlatform::OpenWrite(In(name)) : velkor::kNoFile;
  }
  velkor::FileHandle OpenReadWrite(const std::string& name) override {
    return Plain(name) ? TestPlatform::OpenReadWrite(In(name))
                       : velkor::kNoFile;
  }
  bool WriteAt(velkor::FileHandle file, std::int64_t position, const void* data,
               std::size_t size) override {
    const bool written = TestPlatform::WriteAt(file, position, data, size);
    if (!written && fails_once) fail_write_after = -1;
    return written;
  }

  bool fails_once = false;  // the budget's failure is followed by none

 private:
  static bool Plain(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos;
  }
  std::string In(const std::string& name) const {
    return (dir_ / name).string();
  }
  fs::path dir_;
};

// The files of the scratch folder, by name.  Confined as above, a run names
// one of them by its plain name and nothing else: every key is its own file,
// and a name not here (the folder "s" included) names no file.
using Files = std::map<std::string, std::string>;
const Files kFiles = {{"t", "0123456789abcdef"}, {"d", "XYZ"}, {"e", ""}};
const char kFolder[] = "s";
// The largest file a run may make: past a MiB, so that large sources are
// copied in pieces, yet quick to write.
constexpr std::size_t kLargestFile = std::size_t{8} << 20;

std::uint32_t ModelNumber(const std::string& text) {
  unsigned base = 10;
  std::size_t start = 0;
  if (!text.empty() && text[0] == '$')
    base = 16, start = 1;
  else if (!text.empty() && text[0] == '0')
    base = 8, start = 1;
  std::uint32_t value = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c =
        static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    std::size_t digit = std::string("0123456789ABCDEF").find(c);
    if (c == '\0' || digit == std::string::npos || digit >= base) return 0;
    value = value * base + static_cast<std::uint32_t>(digit);
  }
  return value;
}

char Letter(const std::string& argument) {
  return argument.size() > 1 ? static_cast<char>(std::toupper(
                                   static_cast<unsigned char>(argument[1])))
                             : '\0';
}

// How a source ended.
struct Step {
  velkor::Failure result = velkor::Failure::kNone;
  std::uint64_t offset_after = 0;
};

// Bytes a source writes: [begin, end) of the file `name`.
struct Place {
  std::size_t step;
  std::string name;
  std::uint64_t begin, end;
};

// One pass over the arguments, as the program's argument pass makes it.
struct Pass {
  explicit Pass(const Files& files_before)
      : before(files_before), files(files_before) {}

  const Files& before;  // the files as they were before the run
  Files files;          // as this pass leaves them
  bool planning = false;
  const std::vector<Step>* plan = nullptr;  // the pass held to, if any
  std::int64_t budget = -1;                 // bytes written before a fault
  bool fails_once = false;

  std::vector<std::string> boxes;
  velkor::Failure last = velkor::Failure::kNone;
  std::string target;
  std::uint64_t offset = 0;
  bool silent = false;
  bool exit_status = false;  // /E
  bool buffer = false;       // the run's buffer left allocated
  std::vector<Step> steps;
  std::vector<Place> places;
  // The first source (counted from 1) that ended otherwise than planned,
  // 0 for none; no later one runs.
  std::size_t departed = 0;
  // A file source that is its target doubles it; a few dozen of them would
  // ask for more than any machine holds.  Such a run is not tried.
  bool too_large = false;

  void Report(velkor::Failure code, const std::string& detail) {
    if (!silent) {
      boxes.push_back("velkor: " + velkor::ExpectedMessage(code) + "\n" +
                      detail);
    }
    last = code;
  }

  // The bytes of a source read from `from`; `held` tells whether the run's
  // buffer is left allocated by it.
  static std::string Decode(const Files& from, const std::string& source,
                            bool& held) {
    std::string bytes;
    if (source.empty()) {
      held = false;
    } else if (source[0] == '$') {
      held = source.size() / 2 > 0;
      for (std::size_t i = 1; i + 1 < source.size(); i += 2) {
        std::string pair = source.substr(i, 2);
        if (pair.find_first_not_of("0123456789abcdefABCDEF") !=
            std::string::npos) {
          break;
        }
        bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
      }
    } else if (source[0] == '@') {
      auto file = from.find(source.substr(1));
      held = file != from.end() && !file->second.empty();
      if (held) bytes = file->second;
    } else {
      held = true;
      bytes = source;
    }
    return bytes;
  }

  // Processes a source; in a pass held to a plan, notes the first one
  // that ends otherwise than planned.
  void Source(const std::string& source) {
    Step step;
    std::string detail;
    std::string bytes = Decode(files, source, buffer);
    auto file = files.find(target);
    if (bytes.empty()) {
      step.result = velkor::Failure::kWrongSource, detail = source;
    } else if (file == files.end()) {
      step.result = velkor::Failure::kWrongFile, detail = target;
    } else if (file->second.size() < offset) {
      step.result = velkor::Failure::kOffsetBeyondEnd;
      detail = std::to_string(offset);
    } else {
      std::size_t n = bytes.size();
      if (budget >= 0 && budget < static_cast<std::int64_t>(n)) {
        n = static_cast<std::size_t>(std::max<std::int64_t>(budget, 0));
        step.result = velkor::Failure::kWriteFailed;
        detail = std::to_string(offset);
      }
      if (offset + n > kLargestFile) {
        too_large = true;
        return;
      }
      std::string& content = file->second;
      if (content.size() < offset + n) content.resize(offset + n);
      content.replace(offset, n, bytes.substr(0, n));
      if (n > 0)
        places.push_back({steps.size() + 1, target, offset, offset + n});
      if (budget >= 0)
        budget = fails_once && n < bytes.size() ? -1 : budget - n;
      if (step.result == velkor::Failure::kNone) offset += bytes.size();
    }
    step.offset_after = offset;
    steps.push_back(step);
    // The plan pass reports only checks.
    if (!planning && step.result != velkor::Failure::kNone) {
      Report(step.result, detail);
    }
    if (plan && (steps.size() > plan->size() ||
                 (*plan)[steps.size() - 1].result != step.result ||
                 (*plan)[steps.size() - 1].offset_after != step.offset_after)) {
      departed = steps.size();
    }
  }

  // Made in the plan pass only: the end is the plan's, the bytes compared
  // on both sides those before the run.
  void Check(const std::string& argument) {
    if (!planning) return;
    bool held = false;
    std::string bytes = Decode(before, argument.substr(2), held);
    if (bytes.empty()) return Report(velkor::Failure::kWrongSource, argument);
    auto file = files.find(target);
    if (file == files.end()) return Report(velkor::Failure::kWrongFile, target);
    if (offset > file->second.size())
      return Report(velkor::Failure::kOffsetBeyondEnd, std::to_string(offset));
    const std::string& content = before.at(target);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (offset + i >= content.size() || content[offset + i] != bytes[i]) {
        return Report(velkor::Failure::kUnexpectedBytes,
                      std::to_string(offset + i));
      }
    }
  }

  void Run(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
      if (too_large) return;
      if (argument[0] == '/') {
        char letter = Letter(argument);
        std::string value = argument.size() > 2 ? argument.substr(2) : "";
        if (letter == 'F') target = value;
        if (letter == 'O') offset = ModelNumber(value);
        if (letter == 'S') silent = value.empty() || value == "+";
        if (letter == 'E') exit_status = value.empty() || value == "+";
        if (letter == 'C') Check(argument);
      } else if (target.empty()) {
        target = argument;
      } else if (departed == 0) {
        Source(argument);
      }
    }
  }
};

struct Model {
  std::int64_t budget = -1;
  bool fails_once = false;
  bool checks = false;
  bool too_large = false;
  std::vector<std::string> boxes;
  int exit_code = 0;
  Files files = kFiles;
  // A run with checks: the places its plan writes (none where a check
  // failed), and the first source that left the plan (0: none).
  std::vector<Place> planned;
  std::size_t departed = 0;

  void Finish(Pass& pass) {
    too_large = pass.too_large;
    files = pass.files;
    if (pass.exit_status) {
      exit_code = pass.last > velkor::Failure::kUsage
                      ? static_cast<int>(pass.last)
                  : pass.steps.empty() ? 1
                                       : 0;
    }
    if (pass.last > velkor::Failure::kUsage || !pass.buffer)
      pass.Report(velkor::Failure::kUsage, "");
    boxes = pass.boxes;
  }

  void RunArguments(const std::vector<std::string>& arguments) {
    checks = std::any_of(
        arguments.begin(), arguments.end(),
        [](const std::string& a) { return a[0] == '/' && Letter(a) == 'C'; });
    if (!checks) {
      Pass pass(kFiles);
      pass.budget = budget;
      pass.fails_once = fails_once;
      pass.Run(arguments);
      return Finish(pass);
    }
    Pass plan(kFiles);
    plan.planning = true;
    plan.Run(arguments);
    if (plan.too_large) {
      too_large = true;
      return;
    }
    if (plan.last != velkor::Failure::kNone) {
      plan.files = kFiles;  // nothing written
      return Finish(plan);
    }
    Pass real(kFiles);
    real.plan = &plan.steps;
    real.budget = budget;
    real.fails_once = fails_once;
    real.Run(arguments);
    planned = plan.places;
    departed = real.departed;
    Finish(real);
  }
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Whether `after` differs from `before` only at the places of sources up to
// `last` (all of them for 0) of the file `name`, and has not shrunk.
bool WithinPlaces(const std::string& name, const std::string& before,
                  const std::string& after, const std::vector<Place>& places,
                  std::size_t last) {
  if (after.size() < before.size()) return false;
  std::vector<bool> placed(after.size(), false);
  for (const Place& place : places) {
    if (place.name != name || (last != 0 && place.step > last)) continue;
    for (std::uint64_t p = place.begin; p < place.end && p < after.size(); ++p)
      placed[p] = true;
  }
  for (std::size_t p = 0; p < after.size(); ++p) {
    if (!placed[p] && (p >= before.size() || after[p] != before[p]))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static velkor::ScratchDir* dir = new velkor::ScratchDir;
  std::string input(reinterpret_cast<const char*>(data), size);
  Model model;
  const unsigned char first =
      input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  if (input.size() >= 2 && (first == 0xFF || first == 0xFE)) {
    model.budget = static_cast<unsigned char>(input[1]);
    model.fails_once = first == 0xFE;
    input = input.substr(2);
  }
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = std::min(input.find('\0', start), input.size());
    if (end > start) arguments.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (arguments.size() > 64) return -1;  // not worth the time
  // A run that keeps or takes back an undo record (/U, /R) is another
  // program's worth of rules; its tables and the power-cut test in
  // undo_test.cc and record_fuzz cover it, not this model.
  for (const std::string& argument : arguments) {
    if (argument.size() > 1 && argument[0] == '/' &&
        (argument[1] == 'U' || argument[1] == 'u' || argument[1] == 'R' ||
         argument[1] == 'r')) {
      return -1;
    }
  }
  model.RunArguments(arguments);
  if (model.too_large) return -1;

  for (const auto& [name, content] : kFiles) {
    velkor::WriteWholeFile(*dir / name, content);
  }
  fs::create_directory(*dir / kFolder);
  std::vector<std::string> tree = velkor::ListTree(dir->Path());

  ConfinedPlatform os(dir->Path());
  os.arguments = arguments;
  os.fail_write_after = model.budget;
  os.fails_once = model.fails_once;
  velkor::RunVelkor(os);

  Check(os.exit_code == model.exit_code,
        "exit code 0, or under /E the last failure's, 1 without a source");
  Check(os.open_files == 0, "every file closed");
  Check(os.boxes_with_open_files == 0, "no file open while a box is shown");
  Check(velkor::Run.DataBuffer == nullptr, "buffer released");
  Check(velkor::ListTree(dir->Path()) == tree, "no file created or removed");
  if (model.checks) {
    for (const auto& [name, content] : kFiles) {
      const std::string now = velkor::ReadWholeFile(*dir / name);
      Check(WithinPlaces(name, content, now, model.planned, 0),
            "with checks, no byte changed outside the plan's places");
      Check(WithinPlaces(name, content, now, model.planned, model.departed),
            "with checks, nothing written after the first departure");
    }
  }
  Check(os.boxes == model.boxes, "the messages the failures call for");
  for (const auto& [name, content] : model.files) {
    Check(velkor::ReadWholeFile(*dir / name) == content,
          "bytes outside the writes unchanged, written bytes exact");
  }
  return 0;
}
