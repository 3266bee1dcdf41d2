// Fuzzes whole runs in-process.  The input is an argument list (arguments
// separated by zero bytes); it runs in a scratch folder holding a few small
// files, and every run is checked against a plain model of what it must do:
// the files afterwards byte for byte (nothing outside the written ranges
// changes, nothing shrinks, nothing is created) and the message boxes in
// order.  Checks (/C) are modelled on the files as they were before the run:
// a run with one that fails leaves every file as it was.  An input starting
// with 0xFF also sets a write budget (its second
// byte) after which writes fail part way, as on a full disk.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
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

const std::map<std::string, std::string> kFiles = {
    {"t", "0123456789abcdef"}, {"d", "XYZ"}, {"e", ""}};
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

struct Model {
  std::map<std::string, std::string> files = kFiles;
  std::vector<std::string> boxes;
  std::string target;
  std::uint64_t offset = 0;
  bool silent = false;
  bool exit_status = false;  // /E
  int sources = 0;
  int exit_code = 0;
  velkor::Failure last = velkor::Failure::kNone;
  bool buffer = false;
  std::int64_t budget = -1;
  std::int64_t written = 0;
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

  void Write(std::string& content, const std::string& bytes, std::size_t n) {
    if (offset + n > kLargestFile) {
      too_large = true;
      return;
    }
    if (content.size() < offset + n) content.resize(offset + n);
    content.replace(offset, n, bytes.substr(0, n));
  }

  // The bytes of a source; `held` tells whether the run's buffer is left
  // allocated by it.
  std::string Decode(const std::string& source, bool& held) const {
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
      auto file = files.find(source.substr(1));
      held = file != files.end() && !file->second.empty();
      if (held) bytes = file->second;
    } else {
      held = true;
      bytes = source;
    }
    return bytes;
  }

  void Source(const std::string& source) {
    std::string bytes = Decode(source, buffer);
    if (bytes.empty()) return Report(velkor::Failure::kWrongSource, source);
    auto file = files.find(target);
    if (file == files.end()) return Report(velkor::Failure::kWrongFile, target);
    if (file->second.size() < offset)
      return Report(velkor::Failure::kOffsetBeyondEnd, std::to_string(offset));
    if (budget >= 0 &&
        budget - written < static_cast<std::int64_t>(bytes.size())) {
      std::int64_t left = std::max<std::int64_t>(0, budget - written);
      Write(file->second, bytes, static_cast<std::size_t>(left));
      written += left;
      return Report(velkor::Failure::kWriteFailed, std::to_string(offset));
    }
    Write(file->second, bytes, bytes.size());
    written += static_cast<std::int64_t>(bytes.size());
    offset += bytes.size();
  }

  static char Letter(const std::string& argument) {
    return argument.size() > 1 ? static_cast<char>(std::toupper(
                                     static_cast<unsigned char>(argument[1])))
                               : '\0';
  }

  // Applies /F, /O, /S and /E; returns the letter.
  char Switch(const std::string& argument) {
    char letter = Letter(argument);
    std::string value = argument.size() > 2 ? argument.substr(2) : "";
    if (letter == 'F') target = value;
    if (letter == 'O') offset = ModelNumber(value);
    if (letter == 'S') silent = value.empty() || value == "+";
    if (letter == 'E') exit_status = value.empty() || value == "+";
    return letter;
  }

  // The size the check pass gives `name` so far: the file's before the run,
  // grown by the sources passed over; -2 for no file.
  std::map<std::string, std::int64_t> sizes;
  std::int64_t& SizeOf(const std::string& name) {
    auto [known, is_new] = sizes.try_emplace(name, 0);
    if (is_new) {
      auto file = files.find(name);
      known->second = file == files.end()
                          ? -2
                          : static_cast<std::int64_t>(file->second.size());
    }
    return known->second;
  }

  // The bytes a source would give, counted without reading it.
  std::int64_t Length(const std::string& source) {
    if (source[0] == '@') {
      auto known = sizes.find(source.substr(1));
      if (known != sizes.end()) return std::max<std::int64_t>(known->second, 0);
    }
    bool held = false;
    return static_cast<std::int64_t>(Decode(source, held).size());
  }

  void Check(const std::string& argument) {
    bool held = false;
    std::string bytes = Decode(argument.substr(2), held);
    if (bytes.empty()) return Report(velkor::Failure::kWrongSource, argument);
    std::int64_t size = SizeOf(target);
    if (size == -2) return Report(velkor::Failure::kWrongFile, target);
    if (offset > static_cast<std::uint64_t>(size))
      return Report(velkor::Failure::kOffsetBeyondEnd, std::to_string(offset));
    const std::string& content = files.at(target);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (offset + i >= content.size() || content[offset + i] != bytes[i]) {
        return Report(velkor::Failure::kUnexpectedBytes,
                      std::to_string(offset + i));
      }
    }
  }

  // Every check, against the files before the run, the sources passed over;
  // true when all held, with the run's state back at its start.
  bool CheckPass(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
      if (argument[0] == '/') {
        if (Switch(argument) == 'C') Check(argument);
      } else if (target.empty()) {
        target = argument;
      } else {
        std::int64_t length = Length(argument);
        std::int64_t& size = SizeOf(target);
        if (length > 0 && size >= 0 &&
            offset <= static_cast<std::uint64_t>(size)) {
          offset += static_cast<std::uint64_t>(length);
          size = std::max(size, static_cast<std::int64_t>(offset));
        }
      }
    }
    if (last != velkor::Failure::kNone) return false;
    target.clear();
    offset = 0;
    silent = exit_status = false;
    return true;
  }

  void RunArguments(const std::vector<std::string>& arguments) {
    const bool checks = std::any_of(
        arguments.begin(), arguments.end(),
        [](const std::string& a) { return a[0] == '/' && Letter(a) == 'C'; });
    const bool held = !checks || CheckPass(arguments);
    for (const std::string& argument : arguments) {
      if (too_large || !held) break;
      if (argument[0] == '/') {
        Switch(argument);
      } else if (target.empty()) {
        target = argument;
      } else {
        ++sources;
        Source(argument);
      }
    }
    if (too_large) return;
    if (exit_status) {
      exit_code = last > velkor::Failure::kUsage ? static_cast<int>(last)
                  : sources == 0                 ? 1
                                                 : 0;
    }
    if (last > velkor::Failure::kUsage || !buffer)
      Report(velkor::Failure::kUsage, "");
  }
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static velkor::ScratchDir* dir = new velkor::ScratchDir;
  std::string input(reinterpret_cast<const char*>(data), size);
  Model model;
  if (input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0xFF) {
    model.budget = static_cast<unsigned char>(input[1]);
    input = input.substr(2);
  }
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = std::min(input.find('\0', start), input.size());
    if (end > start) arguments.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (arguments.size() > 64) return -1;  // not worth the time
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
  velkor::RunVelkor(os);

  Check(os.exit_code == model.exit_code,
        "exit code 0, or under /E the last failure's, 1 without a source");
  Check(os.open_files == 0, "every file closed");
  Check(os.boxes_with_open_files == 0, "no file open while a box is shown");
  Check(velkor::Run.DataBuffer == nullptr, "buffer released");
  Check(os.boxes == model.boxes, "the messages the failures call for");
  Check(velkor::ListTree(dir->Path()) == tree, "no file created or removed");
  for (const auto& [name, content] : model.files) {
    Check(velkor::ReadWholeFile(*dir / name) == content,
          "bytes outside the writes unchanged, written bytes exact");
  }
  return 0;
}
