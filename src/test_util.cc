#include "test_util.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <sstream>

#include "patch.h"

namespace velkor {
// How many of the coming nothrow array allocations return null. The function below counts it down,
// so 2 fails the next two and lets the third through.
int failing_allocations = 0;
}  // namespace velkor

// The test programs' own allocation function takes the place of the
// library's, so that a test can make it fail.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (velkor::failing_allocations > 0) {
    --velkor::failing_allocations;
    return nullptr;
  }
  // The plain form reports failure by throwing, and an exception leaving a noexcept function would
  // end the program, so it becomes the null that nothrow callers test for.
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace velkor {

namespace fs = std::filesystem;

// Tells whether the replacement above is the one really called: it asks for a single failure and
// sees whether a one-byte request comes back null. Any count set before the call is lost.
bool AllocationsCanFail() {
  // Called through a pointer the compiler cannot see through, as the
  // engine's calls from another file reach it: not inlined from here, and
  // not left out.
  static void* (*volatile allocate)(std::size_t, const std::nothrow_t&) =
      &::operator new[];
  failing_allocations = 1;
  void* probe = allocate(1, std::nothrow);
  // Set back by hand, since a function other than the one above would not have counted it down.
  // The probe may be null below, which delete[] accepts.
  failing_allocations = 0;
  ::operator delete[](probe);
  return probe == nullptr;
}

// Returns a reference, so the empty text for codes without a case has to be a static that outlives
// the call.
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

// Builds the same form as BoxLog and `ProcessResult::boxes`, so that the strings compare directly:
// title "A" with texts "x" and "y" gives "A: x", a line feed, "A: y" and a line feed.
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
    // The random number keeps apart test processes running at once, the counter the folders made
    // within one process.
    path_ =
        fs::temp_directory_path() / ("velkor-test-" + std::to_string(random()) +
                                     "-" + std::to_string(counter++));
    // False means that the folder was there already, so another name is tried rather than sharing
    // it. Other failures throw and so end the loop.
    if (fs::create_directory(path_)) break;
  }
}

ScratchDir::~ScratchDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// The old folder is read in the initialiser, before the change. The current folder belongs to the
// whole process, so other threads see the change too, and nested objects must go in reverse order
// for the first folder to come back.
CurrentDir::CurrentDir(const fs::path& dir) : previous_(fs::current_path()) {
  fs::current_path(dir);
}

CurrentDir::~CurrentDir() { fs::current_path(previous_); }

void WriteWholeFile(const fs::path& path, const std::string& content) {
  // Binary mode keeps line feeds as given on Windows. The stream closes on return, so the caller
  // can open the file at once and find the content there.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void WriteStandInDialog(const fs::path& folder, const std::string& body) {
  WriteWholeFile(folder / "velkor-dialog", "#!/bin/sh\n" + body);
  // A newly written file is not executable. This replaces its permissions with read, write and
  // execute for the owner alone, so that the script can be started.
  fs::permissions(folder / "velkor-dialog", fs::perms::owner_all);
}

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Keeps a file that cannot be opened apart from an empty one, which gives "".
  if (!in) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> ListTree(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string name = entry.path().lexically_relative(dir).generic_string();
    // is_directory follows links, so a link to a folder is ruled out separately and listed without
    // the slash.
    if (entry.is_directory() && !entry.is_symlink()) name += '/';
    names.push_back(name);
  }
  // The iterator's order is unspecified; sorting makes lists comparable between runs and file
  // systems.
  std::sort(names.begin(), names.end());
  return names;
}

TestPlatform::TestPlatform(std::vector<std::string> args)
    : arguments(std::move(args)), system_(NewSystemPlatform(0, nullptr)) {}

bool TestPlatform::FileExists(const std::string& name) {
  return system_->FileExists(name);
}

bool TestPlatform::LookUp(const std::string& name, FileId& id,
                          std::int64_t& size) {
  if (!system_->LookUp(name, id, size)) return false;
  // The look-up still succeeds but with the size unknown, in step with SeekEnd and SizeAndKind,
  // which fail under the same switch.
  if (fail_seek_end) size = -1;
  return true;
}

// Tells whether one of `handles` is open on the file that `name` leads to, compared by file and
// not by spelling. The probe is opened and closed on `system_` directly, so `open_files` does not
// see it.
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
  // Half of the imitated sharing rule: an unshared read is refused while the file is open for
  // writing. The handle is recorded below so that the write opens can apply the other half.
  if (share_like_windows && AnyIs(writes_, name)) return kNoFile;
  FileHandle file = system_->OpenRead(name);
  if (file != kNoFile) {
    ++open_files;
    unshared_reads_.push_back(file);
  }
  return file;
}

// Takes no part in the sharing rule: a writer does not block this open, and as the handle goes
// into no list it blocks no writer.
FileHandle TestPlatform::OpenReadShared(const std::string& name) {
  FileHandle file = system_->OpenReadShared(name);
  if (file != kNoFile) ++open_files;
  return file;
}

FileHandle TestPlatform::OpenWrite(const std::string& name) {
  if (before_open_write) {
    // Moved out and cleared before the call, so that it runs once and may itself open files or set
    // a new hook. It runs ahead of the checks below, so even an open that is then refused triggers
    // it.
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

// Follows OpenWrite, with a hook of its own but the same failure switch and the same list of
// writers.
FileHandle TestPlatform::OpenReadWrite(const std::string& name) {
  if (before_open_read_write) {
    auto hook = std::move(before_open_read_write);
    before_open_read_write = nullptr;
    hook();
  }
  if (fail_open_write) return kNoFile;
  if (share_like_windows && AnyIs(unshared_reads_, name)) return kNoFile;
  FileHandle file = system_->OpenReadWrite(name);
  if (file != kNoFile) {
    ++open_files;
    writes_.push_back(file);
  }
  return file;
}

std::int64_t TestPlatform::SeekEnd(FileHandle file) {
  // Unlike the hooks of the opens, this one stays set and runs at each call, here and in
  // SizeAndKind.
  if (before_seek_end) before_seek_end();
  return fail_seek_end ? -1 : system_->SeekEnd(file);
}

std::int64_t TestPlatform::SizeAndKind(FileHandle file, bool& block_device) {
  if (before_seek_end) before_seek_end();
  if (fail_seek_end) return -1;
  const std::int64_t end = system_->SizeAndKind(file, block_device);
  // The switch can only turn a file into a block device; a real one stays one. On the failure
  // above the caller's value is left as it was.
  block_device = block_device || as_block_devices;
  return end;
}

bool TestPlatform::DropCached(FileHandle file) {
  ++calls.dropped;
  return system_->DropCached(file);
}

bool TestPlatform::SeekTo(FileHandle file, std::int64_t position) {
  return system_->SeekTo(file, position);
}

// Cuts `size` to what the next read may take and returns false once the budget is spent; a
// negative setting turns that limit off. With `fail_read_after` 10 and `read_chunk` 4, reads of 8
// bytes get 4, 4 and 2, and the next one fails. The budget is shared by all handles, and the
// callers charge it with what they really got.
bool TestPlatform::ReadBudget(std::size_t& size) const {
  if (fail_read_after >= 0) {
    std::int64_t left = fail_read_after - read_so_far_;
    if (left <= 0) return false;
    size = std::min<std::size_t>(size, static_cast<std::size_t>(left));
  }
  if (read_chunk >= 0) {
    size = std::min<std::size_t>(size, static_cast<std::size_t>(read_chunk));
  }
  return true;
}

std::int64_t TestPlatform::Read(FileHandle file, void* data, std::size_t size) {
  if (!ReadBudget(size)) return -1;
  std::int64_t got = system_->Read(file, data, size);
  if (got > 0) read_so_far_ += got;
  return got;
}

bool TestPlatform::WriteAt(FileHandle file, std::int64_t position,
                           const void* data, std::size_t size) {
  // Files made by CreateNew are exempt: their writes meet no fault, count towards nothing and do
  // not run `after_write`, so that a fault strikes the writes to other files.
  if (std::find(created_.begin(), created_.end(), file) != created_.end()) {
    return system_->WriteAt(file, position, data, size);
  }
  if (fail_write_after >= 0) {
    std::int64_t left = fail_write_after - written_so_far_;
    // A write that just fits succeeds. With a budget of 10, a first write of 8 lands whole; a
    // second finds 2 left, lands 2 bytes and fails.
    if (left < static_cast<std::int64_t>(size)) {
      // Lands what the budget allows, then fails, as a full disk does.
      if (left > 0) {
        system_->WriteAt(file, position, data, static_cast<std::size_t>(left));
        written_so_far_ += left;
        bytes_written += left;
      }
      // A negative budget means no limit, so later writes succeed. Otherwise the spent budget
      // fails the later non-empty ones as well.
      if (write_fault_once) fail_write_after = -1;
      return false;
    }
  }
  if (!system_->WriteAt(file, position, data, size)) return false;
  written_so_far_ += static_cast<std::int64_t>(size);
  bytes_written += static_cast<std::int64_t>(size);
  if (after_write) after_write();
  return true;
}

void TestPlatform::CountRequest() {
  // Requests are numbered from 0 over ReadAt and SystemCopy together, so `change_at_request` 2
  // runs the change just before the third is carried out. The increment stands first in the
  // condition so that it counts even with no change set.
  if (requests_++ == change_at_request && change_during_copy) {
    auto change = std::move(change_during_copy);
    change_during_copy = nullptr;
    change();
  }
}

std::int64_t TestPlatform::ReadAt(FileHandle file, std::int64_t position,
                                  void* data, std::size_t size) {
  // Counted before the budget is checked, so a read that is made to fail has its number too.
  CountRequest();
  if (!ReadBudget(size)) return -1;
  std::int64_t got = system_->ReadAt(file, position, data, size);
  if (got > 0) {
    read_so_far_ += got;
    calls.read_at += got;
  }
  return got;
}

// With a read or write fault set, the system's copy is refused, so that the
// copy goes through ReadAt and WriteAt and the faults strike part way.
std::int64_t TestPlatform::SystemCopy(FileHandle from,
                                      std::int64_t from_position, FileHandle to,
                                      std::int64_t to_position,
                                      std::int64_t size) {
  CountRequest();
  std::int64_t n = kCopyNotHere;
  // Goes before the other switches: the false claim of an end is made even where the system's copy
  // would be refused.
  if (claims_end_early > 0) {
    --claims_end_early;
    n = kCopyClaimsEnd;
  } else if (!system_copy_refused && read_chunk < 0 && fail_read_after < 0 &&
             fail_write_after < 0) {
    n = system_->SystemCopy(from, from_position, to, to_position, size);
  }
  // Bytes copied by the system raise `bytes_written` but not `written_so_far_`, so a write budget
  // set later is charged for WriteAt alone.
  if (n > 0) {
    calls.system_copied += n;
    bytes_written += n;
  }
  if (n == kCopyNotHere) ++calls.system_refused;
  if (n == kCopyClaimsEnd) ++calls.system_claimed_end;
  if (n == kCopyFailed) ++calls.system_failed;
  return n;
}

bool TestPlatform::CloneRange(FileHandle from, std::int64_t from_position,
                              FileHandle to, std::int64_t to_position,
                              std::int64_t size) {
  // Imitates a clone by copying the bytes, which works on file systems that cannot clone. Only
  // files made by CreateNew accept it, and a short read counts as refused. Going to `system_`
  // directly keeps the faults and the byte counters out of it.
  if (clones_into_record_only) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const bool shared =
        std::find(created_.begin(), created_.end(), to) != created_.end() &&
        system_->ReadAt(from, from_position, bytes.data(), bytes.size()) ==
            size &&
        system_->WriteAt(to, to_position, bytes.data(), bytes.size());
    ++(shared ? calls.clones_shared : calls.clones_refused);
    return shared;
  }
  // Refused under the same faults as SystemCopy, since a clone would move the bytes past ReadAt
  // and WriteAt, where the faults strike.
  bool shared = !clones_refused && read_chunk < 0 && fail_read_after < 0 &&
                fail_write_after < 0 &&
                system_->CloneRange(from, from_position, to, to_position, size);
  ++(shared ? calls.clones_shared : calls.clones_refused);
  if (shared) bytes_written += size;
  return shared;
}

bool TestPlatform::SharesStorageShifted(FileHandle source, std::int64_t from,
                                        std::int64_t from_size,
                                        FileHandle target, std::int64_t to,
                                        std::int64_t to_size) {
  const bool shifted = system_->SharesStorageShifted(source, from, from_size,
                                                     target, to, to_size);
  // Prepared answers are used up in order, then the system's own answer counts: with two of them,
  // the third call is the first to return `shifted`. The counter has already moved on when the
  // answer is read, hence the index one lower.
  if (calls.storage_asked++ < std::ssize(storage_answers)) {
    return storage_answers[static_cast<std::size_t>(calls.storage_asked - 1)];
  }
  return shifted;
}

bool TestPlatform::SameFile(FileHandle a, FileHandle b) {
  return system_->SameFile(a, b);
}

bool TestPlatform::Identify(FileHandle file, FileId& id) {
  return system_->Identify(file, id);
}

void TestPlatform::Close(FileHandle file) {
  // The handle must leave the lists before it is closed: the system may give the same value to a
  // later open, which would then inherit the exemption or the sharing conflict of this file.
  for (auto* handles : {&unshared_reads_, &writes_, &created_}) {
    handles->erase(std::remove(handles->begin(), handles->end(), file),
                   handles->end());
  }
  --open_files;
  system_->Close(file);
}

FileHandle TestPlatform::CreateNew(const std::string& name) {
  FileHandle file = system_->CreateNew(name);
  if (file != kNoFile) {
    ++open_files;
    // Marks the file as exempt from the faults in WriteAt and as a target for imitated clones. It
    // is not put in `writes_`, so it blocks no unshared read.
    created_.push_back(file);
  }
  return file;
}

bool TestPlatform::SyncFile(FileHandle file) {
  // File and folder syncs share one numbering from 0: with `failing_sync` 1, a SyncFile followed
  // by a SyncFolderOf fails in the second. The failed one neither reaches the system nor runs the
  // hook.
  if (syncs++ == failing_sync) return false;
  const bool synced = system_->SyncFile(file);
  AfterSync();
  return synced;
}

bool TestPlatform::SyncFolderOf(const std::string& name) {
  if (syncs++ == failing_sync) return false;
  const bool synced = system_->SyncFolderOf(name);
  AfterSync();
  return synced;
}

// Runs the hook once, after the first sync that was not made to fail, whatever the system answered
// to it.
void TestPlatform::AfterSync() {
  if (after_sync) {
    auto hook = std::move(after_sync);
    after_sync = nullptr;
    hook();
  }
}

bool TestPlatform::SetSize(FileHandle file, std::int64_t size) {
  return system_->SetSize(file, size);
}

bool TestPlatform::RemoveFile(const std::string& name, const FileId& id) {
  return system_->RemoveFile(name, id);
}

std::int64_t TestPlatform::NextData(FileHandle file, std::int64_t from) {
  return system_->NextData(file, from);
}

std::int64_t TestPlatform::NextHole(FileHandle file, std::int64_t from) {
  return system_->NextHole(file, from);
}

bool TestPlatform::PunchHole(FileHandle file, std::int64_t position,
                             std::int64_t size) {
  return system_->PunchHole(file, position, size);
}

std::string TestPlatform::FullName(const std::string& name) {
  return system_->FullName(name);
}

std::string TestPlatform::NameToUtf8(const std::string& name) {
  return system_->NameToUtf8(name);
}

std::string TestPlatform::NameFromUtf8(const std::string& name) {
  return system_->NameFromUtf8(name);
}

void TestPlatform::ShowMessage(const std::string& title,
                               const std::string& text) {
  // Recorded before the hook runs, so that the hook already finds this box in `boxes`.
  boxes.push_back(title + ": " + text);
  if (open_files != 0) ++boxes_with_open_files;
  if (while_box_shown) {
    auto hook = std::move(while_box_shown);
    while_box_shown = nullptr;
    hook();
  }
}

// Only notes the code and returns, so the code under test carries on after the call where a real
// process would be gone.
void TestPlatform::EndProcess(int code) { exit_code = code; }

std::string TestPlatform::BoxLog() const {
  std::string log;
  for (const std::string& box : boxes) log += box + "\n";
  return log;
}

// A linear congruential generator on 32-bit unsigned numbers, whose overflow wraps by definition,
// so a seed gives the same bytes everywhere and a shorter pattern is the start of a longer one.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    // Takes bits 23 to 30, as the low bits of such a generator repeat after short periods.
    c = static_cast<char>(x >> 23);
  }
  return bytes;
}

// Accepts a patch that stopped part way: from `at` on, a byte may be the source's, the old one, or
// zero past the old end. With `at` 4, 6 old bytes and a source of 5, byte 5 may be source[1] or
// before[5], and byte 7 source[3] or zero. Bytes ahead of `at` are not looked at.
std::string StrayBytes(const std::string& after, const std::string& before,
                       std::size_t at, const std::string& source) {
  if (after.size() < before.size()) return "the file got shorter";
  // Also keeps `p - at` within the source in the loop below.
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
  // Decoding comes first because PatchFile is handed the buffer and length held in `Run`. When it
  // yields nothing, neither the target nor `offset` is touched.
  if (DecodeSource(source) == 0) return Failure::kWrongSource;
  return PatchFile(target, offset, Run.DataBuffer.get(), Run.DataLength);
}

void MemoryPlatform::AddFile(const std::string& name,
                             const std::string& content) {
  files_[name] = content;
  // A plain file is also a view of itself with shift 0, so that reads and writes need just one way
  // to the bytes.
  views_[name] = {name, 0};
}

// Position p of the view is byte p + `shift` of the file `of`: with a shift of 4096, position 0 is
// byte 4096. `of` must name a file and not another view, since the name is looked up in `files_`
// without a further step.
void MemoryPlatform::AddView(const std::string& name, const std::string& of,
                             std::int64_t shift) {
  views_[name] = {of, shift};
}

const std::string& MemoryPlatform::Content(const std::string& name) const {
  return files_.at(name);
}

void MemoryPlatform::Resize(const std::string& name, std::int64_t size) {
  files_.at(name).resize(static_cast<std::size_t>(size));
}

bool MemoryPlatform::LookUp(const std::string& name, FileId& id,
                            std::int64_t& size) {
  if (!FileExists(name)) return false;
  File file(*this, Open(name));
  size = SeekEnd(file.Handle());
  return Identify(file.Handle(), id);
}

bool MemoryPlatform::FileExists(const std::string& name) {
  return views_.count(name) != 0;
}

FileHandle MemoryPlatform::Open(const std::string& name) {
  if (!views_.count(name)) return kNoFile;
  ++open_files;
  handles_[next_handle_] = {name, 0};
  // Numbers are not used again, so a handle used after Close throws from the map's at() instead of
  // reaching another file.
  return next_handle_++;
}

const MemoryPlatform::View& MemoryPlatform::ViewOf(FileHandle file) const {
  return views_.at(handles_.at(file).name);
}

void MemoryPlatform::CountRequest() {
  if (requests_++ == change_at_request && change_during_copy) {
    auto change = std::move(change_during_copy);
    change_during_copy = nullptr;
    change();
  }
}

std::int64_t MemoryPlatform::SeekEnd(FileHandle file) {
  const View& view = ViewOf(file);
  // A view that starts past the end of its file is empty rather than of negative size.
  std::int64_t end =
      std::max<std::int64_t>(0, std::ssize(files_.at(view.file)) - view.shift);
  handles_.at(file).position = end;
  return end;
}

bool MemoryPlatform::SeekTo(FileHandle file, std::int64_t position) {
  if (position < 0) return false;
  handles_.at(file).position = position;
  return true;
}

std::int64_t MemoryPlatform::Read(FileHandle file, void* data,
                                  std::size_t size) {
  Handle& handle = handles_.at(file);
  std::int64_t got = 0;
  const View& view = ViewOf(file);
  const std::string& bytes = files_.at(view.file);
  // From here on the position is the file's own. At position 10 with shift 100 in a file of 150
  // bytes, a read of 64 gets 40; at or past the end it gets 0.
  std::int64_t at = handle.position + view.shift;
  if (at < std::ssize(bytes)) {
    got = std::min<std::int64_t>(static_cast<std::int64_t>(size),
                                 std::ssize(bytes) - at);
    std::memcpy(data, bytes.data() + at, static_cast<std::size_t>(got));
  }
  handle.position += got;
  return got;
}

std::int64_t MemoryPlatform::ReadAt(FileHandle file, std::int64_t position,
                                    void* data, std::size_t size) {
  CountRequest();
  // Moves the handle's own position, which a following Read then goes on from.
  if (!SeekTo(file, position)) return -1;
  std::int64_t got = Read(file, data, size);
  read_at += got;
  return got;
}

bool MemoryPlatform::WriteAt(FileHandle file, std::int64_t position,
                             const void* data, std::size_t size) {
  if (position < 0) return false;
  const View& view = ViewOf(file);
  std::string& bytes = files_.at(view.file);
  const std::size_t at = static_cast<std::size_t>(position + view.shift);
  // Grows the file first, with zeros in any gap, because growing may move the bytes that the copy
  // below writes to. The handle's position stays where it was.
  if (bytes.size() < at + size) bytes.resize(at + size);
  std::memcpy(bytes.data() + at, data, size);
  return true;
}

std::int64_t MemoryPlatform::SystemCopy(FileHandle from,
                                        std::int64_t from_position,
                                        FileHandle to, std::int64_t to_position,
                                        std::int64_t size) {
  CountRequest();
  if (!system_copies) return kCopyNotHere;
  // Two ranges overlap when each starts before the other ends; ranges that merely touch pass.
  // Names are compared, not files, so an overlap through two views gets past this and is copied
  // below. Going from shift 0 to shift 4096, the first page then repeats over the whole range.
  if (handles_.at(from).name == handles_.at(to).name &&
      from_position < to_position + size &&
      to_position < from_position + size) {
    return kCopyNotHere;
  }
  // Page by page, each read before it is written: ranges that overlap by
  // their bytes come out as a forward copy leaves them.
  std::int64_t done = 0;
  char page[4096];
  while (done < size) {
    SeekTo(from, from_position + done);
    std::int64_t got =
        Read(from, page,
             static_cast<std::size_t>(std::min<std::int64_t>(
                 size - done, static_cast<std::int64_t>(sizeof page))));
    // The source has ended: what was copied so far is returned, and a copy that moved nothing
    // reports kCopyClaimsEnd instead of 0.
    if (got <= 0) break;
    WriteAt(to, to_position + done, page, static_cast<std::size_t>(got));
    done += got;
  }
  system_copied += done;
  return done == 0 ? kCopyClaimsEnd : done;
}

bool MemoryPlatform::CloneRange(FileHandle from, std::int64_t from_position,
                                FileHandle to, std::int64_t to_position,
                                std::int64_t size) {
  const std::string& source = handles_.at(from).name;
  const std::string& target = handles_.at(to).name;
  // Views made by AddView have no entry in `files_` under their own name and are refused here, so
  // both shifts are 0 below. The range must also lie within the source and not overlap itself.
  if (!clones || files_.count(source) == 0 || files_.count(target) == 0 ||
      from_position + size > std::ssize(files_.at(source)) ||
      (source == target && from_position < to_position + size &&
       to_position < from_position + size)) {
    return false;
  }
  // Copied out first, as WriteAt may resize the very string the bytes come from.
  std::string shared = files_.at(source).substr(
      static_cast<std::size_t>(from_position), static_cast<std::size_t>(size));
  WriteAt(to, to_position, shared.data(), shared.size());
  ++clones_shared;
  return true;
}

bool MemoryPlatform::SharesStorageShifted(FileHandle source, std::int64_t from,
                                          std::int64_t from_size,
                                          FileHandle target, std::int64_t to,
                                          std::int64_t to_size) {
  const View& a = ViewOf(source);
  const View& b = ViewOf(target);
  // Compares the ranges by their bytes in the file. With shifts 0 and 512 and both ranges 0 to
  // 1000, they cover 0 to 1000 and 512 to 1512 and so overlap. Equal shifts give false even then,
  // as the same position is then the same byte.
  return tells_shifted && a.file == b.file && a.shift != b.shift &&
         from + a.shift < to + b.shift + to_size &&
         to + b.shift < from + a.shift + from_size;
}

bool MemoryPlatform::SameFile(FileHandle a, FileHandle b) {
  return handles_.at(a).name == handles_.at(b).name;
}

// Each name its own file, as SameFile has it.
bool MemoryPlatform::Identify(FileHandle file, FileId& id) {
  const std::string& name = handles_.at(file).name;
  // The number is the name's place in `views_`, so it differs between names but may change when
  // names are added or removed.
  id = FileId{0, 0,
              static_cast<std::uint64_t>(
                  std::distance(views_.begin(), views_.find(name)))};
  return true;
}

void MemoryPlatform::Close(FileHandle file) {
  handles_.erase(file);
  --open_files;
}

}  // namespace velkor

namespace velkor {

FileHandle MemoryPlatform::CreateNew(const std::string& name) {
  // A name in use is refused, be it a file or a view, before AddFile could replace its content.
  if (views_.count(name)) return kNoFile;
  AddFile(name, "");
  return Open(name);
}

bool MemoryPlatform::SetSize(FileHandle file, std::int64_t size) {
  const View& view = ViewOf(file);
  // Only an unshifted view can be resized, as there the view's size and the file's are the same.
  // Growing fills with zeros.
  if (size < 0 || view.shift != 0) return false;
  files_.at(view.file).resize(static_cast<std::size_t>(size));
  return true;
}

// Goes by the name alone and ignores the id. The name of a view made by AddView is not removed and
// gives false. Reading or writing through a handle still open on a removed name throws.
bool MemoryPlatform::RemoveFile(const std::string& name, const FileId&) {
  if (!files_.count(name)) return false;
  files_.erase(name);
  views_.erase(name);
  return true;
}

}  // namespace velkor
