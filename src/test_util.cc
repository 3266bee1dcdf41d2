#include "test_util.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "patch.h"

namespace velkor {

namespace fs = std::filesystem;

const std::string& ExpectedMessage(Failure code) {
  static const std::string kNothing;
  switch (code) {
    case Failure::kUsage:
      return kExpectedUsage;
    case Failure::kWrongSource:
      return kExpectedWrongSource;
    case Failure::kWrongFile:
      return kExpectedWrongFile;
    case Failure::kWriteFailed:
      return kExpectedWriteFailed;
    case Failure::kOffsetBeyondEnd:
      return kExpectedOffsetBeyondEnd;
    case Failure::kUnexpectedBytes:
      return kExpectedUnexpectedBytes;
    default:
      return kNothing;
  }
}

std::string ExpectedBoxes(const std::string& title,
                          const std::vector<std::string>& texts) {
  std::string log;
  for (const std::string& text : texts) log += title + ": " + text + "\n";
  return log;
}

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  std::random_device random;
  for (;;) {
    path_ =
        fs::temp_directory_path() / ("velkor-test-" + std::to_string(random()) +
                                     "-" + std::to_string(counter++));
    if (fs::create_directory(path_)) break;
  }
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

CurrentDir::CurrentDir(const fs::path& dir) : previous_(fs::current_path()) {
  fs::current_path(dir);
}

CurrentDir::~CurrentDir() { fs::current_path(previous_); }

void WriteWholeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void WriteStandInDialog(const fs::path& folder, const std::string& body) {
  WriteWholeFile(folder / "velkor-dialog", "#!/bin/sh\n" + body);
  fs::permissions(folder / "velkor-dialog", fs::perms::owner_all);
}

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> ListTree(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string name = entry.path().lexically_relative(dir).generic_string();
    if (entry.is_directory() && !entry.is_symlink()) name += '/';
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TestPlatform::TestPlatform(std::vector<std::string> args)
    : arguments(std::move(args)), system_(NewSystemPlatform(0, nullptr)) {}

bool TestPlatform::FileExists(const std::string& name) {
  return system_->FileExists(name);
}

bool TestPlatform::AnyIs(const std::vector<FileHandle>& handles,
                         const std::string& name) {
  FileHandle probe = system_->OpenReadShared(name);
  if (probe == kNoFile) return false;
  bool found = std::any_of(handles.begin(), handles.end(), [&](FileHandle h) {
    return system_->SameFile(h, probe);
  });
  system_->Close(probe);
  return found;
}

FileHandle TestPlatform::OpenRead(const std::string& name) {
  if (share_like_windows && AnyIs(writes_, name)) return kNoFile;
  FileHandle file = system_->OpenRead(name);
  if (file != kNoFile) {
    ++open_files;
    unshared_reads_.push_back(file);
  }
  return file;
}

FileHandle TestPlatform::OpenReadShared(const std::string& name) {
  FileHandle file = system_->OpenReadShared(name);
  if (file != kNoFile) ++open_files;
  return file;
}

FileHandle TestPlatform::OpenWrite(const std::string& name) {
  if (before_open_write) {
    auto hook = std::move(before_open_write);
    before_open_write = nullptr;
    hook();
  }
  if (fail_open_write) return kNoFile;
  if (share_like_windows && AnyIs(unshared_reads_, name)) return kNoFile;
  FileHandle file = system_->OpenWrite(name);
  if (file != kNoFile) {
    ++open_files;
    writes_.push_back(file);
  }
  return file;
}

std::int64_t TestPlatform::SeekEnd(FileHandle file) {
  return fail_seek_end ? -1 : system_->SeekEnd(file);
}

bool TestPlatform::SeekTo(FileHandle file, std::int64_t position) {
  return system_->SeekTo(file, position);
}

std::int64_t TestPlatform::Read(FileHandle file, void* data, std::size_t size) {
  if (fail_read_after >= 0) {
    std::int64_t left = fail_read_after - read_so_far_;
    if (left <= 0) return -1;
    size = std::min<std::size_t>(size, static_cast<std::size_t>(left));
  }
  if (read_chunk >= 0) {
    size = std::min<std::size_t>(size, static_cast<std::size_t>(read_chunk));
  }
  std::int64_t got = system_->Read(file, data, size);
  if (got > 0) read_so_far_ += got;
  return got;
}

// The faults of Read strike positioned reads alike.
std::int64_t TestPlatform::ReadAt(FileHandle file, std::int64_t position,
                                  void* data, std::size_t size) {
  return SeekTo(file, position) ? Read(file, data, size) : -1;
}

bool TestPlatform::WriteAt(FileHandle file, std::int64_t position,
                           const void* data, std::size_t size) {
  if (fail_write_after >= 0) {
    std::int64_t left = fail_write_after - written_so_far_;
    if (left < static_cast<std::int64_t>(size)) {
      // Lands what the budget allows, then fails, as a full disk does.
      if (left > 0) {
        system_->WriteAt(file, position, data, static_cast<std::size_t>(left));
        written_so_far_ += left;
      }
      return false;
    }
  }
  if (!system_->WriteAt(file, position, data, size)) return false;
  written_so_far_ += static_cast<std::int64_t>(size);
  return true;
}

// With a fault set, the copy goes through Read and Write in small chunks so
// that the faults strike part way, as they would in the system's copy.
std::int64_t TestPlatform::CopyRange(FileHandle from,
                                     std::int64_t from_position, FileHandle to,
                                     std::int64_t to_position,
                                     std::int64_t size) {
  if (read_chunk < 0 && fail_read_after < 0 && fail_write_after < 0) {
    return system_->CopyRange(from, from_position, to, to_position, size);
  }
  std::vector<char> chunk(64 * 1024);
  std::int64_t done = 0;
  while (done < size) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(size - done, std::ssize(chunk)));
    if (!SeekTo(from, from_position + done)) return -1;
    std::int64_t got = Read(from, chunk.data(), want);
    if (got < 0) return -1;
    if (got == 0) break;
    if (!WriteAt(to, to_position + done, chunk.data(),
                 static_cast<std::size_t>(got))) {
      return -1;
    }
    done += got;
  }
  return done;
}

bool TestPlatform::SameFile(FileHandle a, FileHandle b) {
  return system_->SameFile(a, b);
}

void TestPlatform::Close(FileHandle file) {
  for (auto* handles : {&unshared_reads_, &writes_}) {
    handles->erase(std::remove(handles->begin(), handles->end(), file),
                   handles->end());
  }
  --open_files;
  system_->Close(file);
}

void TestPlatform::ShowMessage(const std::string& title,
                               const std::string& text) {
  boxes.push_back(title + ": " + text);
  if (open_files != 0) ++boxes_with_open_files;
  if (while_box_shown) {
    auto hook = std::move(while_box_shown);
    while_box_shown = nullptr;
    hook();
  }
}

void TestPlatform::EndProcess(int code) { exit_code = code; }

std::string TestPlatform::BoxLog() const {
  std::string log;
  for (const std::string& box : boxes) log += box + "\n";
  return log;
}

std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return bytes;
}

std::string StrayBytes(const std::string& after, const std::string& before,
                       std::size_t at, const std::string& source) {
  if (after.size() < before.size()) return "the file got shorter";
  if (after.size() > at + source.size()) return "the file grew past the source";
  for (std::size_t p = at; p < after.size(); ++p) {
    char b = after[p];
    if (b == source[p - at]) continue;
    if (p < before.size() ? b == before[p] : b == '\0') continue;
    return "stray byte at offset " + std::to_string(p);
  }
  return "";
}

Failure Process(const std::string& target, const std::string& source,
                std::uint64_t& offset) {
  if (DecodeSource(source) == 0) return Failure::kWrongSource;
  return PatchFile(target, offset, Run.DataBuffer.get(), Run.DataLength);
}

}  // namespace velkor
