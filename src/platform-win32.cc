// The platform on Windows: names and arguments in the ANSI code page, files
// through the wide Win32 calls, messages in MessageBoxA.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform.h"

// The C runtime leaves every argument as typed: a "*" or "?" is a literal
// source or a file name, never a list of the files it would match.
extern "C" {
int _dowildcard = 0;
}

namespace velkor {
namespace {

// One call moves at most this much: ReadFile and WriteFile count in 32 bits.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The running executable's full path, of any length: the buffer grows until
// the name fits (a name cut to the buffer fills it to the last byte).
std::string ModuleFileName() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameA(nullptr, path.data(),
                                   static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    // Far beyond the longest path Windows has (32,767 UTF-16 units, at most
    // two bytes each in the ANSI code page): something else is wrong.
    if (path.size() >= (std::size_t{1} << 20)) return "";
    path.resize(path.size() * 2);
  }
}

// A name as the ANSI calls read it: bytes in the system's ANSI code page.
// The wide calls take it from there without the ANSI calls' limit of
// MAX_PATH characters, so a long path (where the system allows long paths,
// as velkor's manifest asks) reaches the file system whole.
std::wstring Wide(const std::string& name) {
  if (name.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_ACP, 0, name.data(),
                                static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(n > 0 ? n : 0, L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()),
                          wide.data(), n);
  }
  return wide;
}

// A wide name in the code page `page`.
std::string Convert(const std::wstring& wide, UINT page) {
  if (wide.empty()) return std::string();
  int n =
      ::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()),
                            nullptr, 0, nullptr, nullptr);
  std::string text(n > 0 ? n : 0, '\0');
  if (n > 0) {
    ::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()),
                          text.data(), n, nullptr, nullptr);
  }
  return text;
}

class Win32Platform : public Platform {
 public:
  Win32Platform(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      if (argv[i] && argv[i][0]) arguments_.emplace_back(argv[i]);
    }
    std::string path = ModuleFileName();
    if (!path.empty()) {
      executable_ = BaseName(path);
    } else if (argc > 0 && argv[0]) {
      executable_ = BaseName(argv[0]);
    }
    if (executable_.empty()) executable_ = "Velkor.exe";
  }

  std::vector<std::string> Arguments() override { return arguments_; }

  std::string ExecutableName() override { return executable_; }

  bool FileExists(const std::string& name) override {
    DWORD attributes = ::GetFileAttributesW(Wide(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  }

  bool LookUp(const std::string& name, FileId& id,
              std::int64_t& size) override {
    if (!FileExists(name)) return false;
    // Opened for its attributes only: no sharing mode keeps this out.
    File file(*this,
              Open(name, FILE_READ_ATTRIBUTES,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    size = -1;
    if (!file.IsOpen() || !Identify(file.Handle(), id)) {
      id = FileId{};
      return true;
    }
    LARGE_INTEGER end;
    if (::GetFileSizeEx(AsHandle(file.Handle()), &end)) size = end.QuadPart;
    return true;
  }

  // Other readers (a viewer, an editor, a scanner) may hold a source; no
  // writer may change it while it is copied.
  FileHandle OpenRead(const std::string& name) override {
    return Open(name, GENERIC_READ, FILE_SHARE_READ);
  }

  FileHandle OpenReadShared(const std::string& name) override {
    return Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  }

  FileHandle OpenWrite(const std::string& name) override {
    return Open(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  }

  FileHandle OpenReadWrite(const std::string& name) override {
    return Open(name, GENERIC_READ | GENERIC_WRITE,
                FILE_SHARE_READ | FILE_SHARE_WRITE);
  }

  std::int64_t SeekEnd(FileHandle file) override {
    LARGE_INTEGER end;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (!::SetFilePointerEx(AsHandle(file), zero, &end, FILE_END)) return -1;
    return end.QuadPart;
  }

  bool SeekTo(FileHandle file, std::int64_t position) override {
    LARGE_INTEGER to;
    to.QuadPart = position;
    return ::SetFilePointerEx(AsHandle(file), to, nullptr, FILE_BEGIN) != 0;
  }

  std::int64_t Read(FileHandle file, void* data, std::size_t size) override {
    DWORD got = 0;
    if (!::ReadFile(AsHandle(file), data,
                    static_cast<DWORD>(std::min(size, kMaxTransfer)), &got,
                    nullptr)) {
      return -1;
    }
    return got;
  }

  bool WriteAt(FileHandle file, std::int64_t position, const void* data,
               std::size_t size) override {
    // A write after a refused seek would land wherever the handle stood.
    if (!SeekTo(file, position)) return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      DWORD written = 0;
      if (!::WriteFile(AsHandle(file), p,
                       static_cast<DWORD>(std::min(size, kMaxTransfer)),
                       &written, nullptr) ||
          written == 0) {
        // A write of nothing would loop for ever; take it as a full disk.
        return false;
      }
      p += written;
      size -= written;
    }
    return true;
  }

  std::int64_t ReadAt(FileHandle file, std::int64_t position, void* data,
                      std::size_t size) override {
    if (!SeekTo(file, position)) return -1;
    return Read(file, data, size);
  }

  // Windows has no copy between two open handles that this program could
  // ask for by position; the engine copies through its buffer.
  std::int64_t SystemCopy(FileHandle, std::int64_t, FileHandle, std::int64_t,
                          std::int64_t) override {
    return kCopyNotHere;
  }

  // Block cloning (ReFS) is not asked for: the copy goes by position.
  bool CloneRange(FileHandle, std::int64_t, FileHandle, std::int64_t,
                  std::int64_t) override {
    return false;
  }

  // Not told on Windows: a disk and its volumes opened raw are the user's
  // to keep apart, as the README says.
  bool SharesStorageShifted(FileHandle, std::int64_t, std::int64_t, FileHandle,
                            std::int64_t, std::int64_t) override {
    return false;
  }

  bool SameFile(FileHandle a, FileHandle b) override {
    FileId ia, ib;
    return Identify(a, ia) && Identify(b, ib) && ia == ib;
  }

  // The 128-bit file id where the system has it (ReFS ids need all of it);
  // else, as on FAT and before Windows 8, the volume serial number and the
  // 64-bit file index.
  // No birth time: an NTFS file index carries a sequence number that a
  // reused index does not repeat, and Wine reports a creation time that
  // moves with each change.
  std::int64_t BirthTime(FileHandle) override { return -1; }

  bool FileState(FileHandle file, std::int64_t& size,
                 std::int64_t& changed) override {
    FILE_BASIC_INFO basic;
    LARGE_INTEGER end;
    if (!::GetFileInformationByHandleEx(AsHandle(file), FileBasicInfo, &basic,
                                        sizeof basic) ||
        !::GetFileSizeEx(AsHandle(file), &end)) {
      return false;
    }
    size = end.QuadPart;
    changed = basic.ChangeTime.QuadPart;
    return true;
  }

  bool Identify(FileHandle file, FileId& id) override {
    FILE_ID_INFO info;
    if (::GetFileInformationByHandleEx(AsHandle(file), FileIdInfo, &info,
                                       sizeof info)) {
      std::uint64_t halves[2];
      static_assert(sizeof halves == sizeof info.FileId.Identifier);
      std::memcpy(halves, info.FileId.Identifier, sizeof halves);
      id = FileId{info.VolumeSerialNumber, halves[1], halves[0]};
      return true;
    }
    BY_HANDLE_FILE_INFORMATION by_handle;
    if (!::GetFileInformationByHandle(AsHandle(file), &by_handle)) return false;
    id = FileId{by_handle.dwVolumeSerialNumber, 0,
                std::uint64_t{by_handle.nFileIndexHigh} << 32 |
                    by_handle.nFileIndexLow};
    return true;
  }

  void Close(FileHandle file) override { ::CloseHandle(AsHandle(file)); }

  // DELETE access too, so that a record the run does not need is removed
  // through the very handle it was made by.
  FileHandle CreateNew(const std::string& name) override {
    HANDLE handle = ::CreateFileW(
        Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
        FILE_SHARE_READ, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return handle == INVALID_HANDLE_VALUE
               ? kNoFile
               : reinterpret_cast<FileHandle>(handle);
  }

  // FlushFileBuffers writes the file's data and its metadata (size, entry)
  // on NTFS, ReFS, FAT and exFAT.
  bool SyncFile(FileHandle file) override {
    return ::FlushFileBuffers(AsHandle(file)) != 0;
  }

  // The file's own flush committed its entry.
  bool SyncFolderOf(const std::string&) override { return true; }

  bool SetSize(FileHandle file, std::int64_t size) override {
    FILE_END_OF_FILE_INFO info;
    info.EndOfFile.QuadPart = size;
    return ::SetFileInformationByHandle(AsHandle(file), FileEndOfFileInfo,
                                        &info, sizeof info) != 0;
  }

  // Through a handle proven to be the file: the name cannot be swapped
  // between the proof and the removal.
  bool RemoveFile(const std::string& name, const FileId& id) override {
    HANDLE handle = ::CreateFileW(
        Wide(name).c_str(), DELETE | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    FileId found;
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    const bool removed =
        Identify(reinterpret_cast<FileHandle>(handle), found) && found == id &&
        ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                     sizeof disposition);
    ::CloseHandle(handle);
    return removed;
  }

  // Holes are not asked for on Windows: a file is taken as all data, and a
  // sparse file restored keeps zeros where it had its holes.
  std::int64_t NextData(FileHandle, std::int64_t from) override { return from; }
  std::int64_t NextHole(FileHandle file, std::int64_t) override {
    return SeekEnd(file);
  }
  // Holes are neither recorded nor punched here: the zeros stay written.
  bool PunchHole(FileHandle, std::int64_t, std::int64_t) override {
    return true;
  }

  std::string FullName(const std::string& name) override {
    const std::wstring wide = Wide(name);
    DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return "";
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return "";
    full.resize(n);
    return Convert(full, CP_UTF8);
  }

  std::string NameToUtf8(const std::string& name) override {
    return Convert(Wide(name), CP_UTF8);
  }

  std::string NameFromUtf8(const std::string& name) override {
    if (name.empty()) return name;
    int n = ::MultiByteToWideChar(CP_UTF8, 0, name.data(),
                                  static_cast<int>(name.size()), nullptr, 0);
    std::wstring wide(n > 0 ? n : 0, L'\0');
    if (n > 0) {
      ::MultiByteToWideChar(CP_UTF8, 0, name.data(),
                            static_cast<int>(name.size()), wide.data(), n);
    }
    return Convert(wide, CP_ACP);
  }

  void ShowMessage(const std::string& title, const std::string& text) override {
    ::MessageBoxA(nullptr, text.c_str(), title.c_str(), MB_OK | MB_TASKMODAL);
  }

  // A GUI program has no console, so there is nothing to flush first.
  void EndProcess(int code) override { ::ExitProcess(static_cast<UINT>(code)); }

 private:
  static FileHandle Open(const std::string& name, DWORD access, DWORD share) {
    // OPEN_EXISTING: a patch never creates or truncates a file.
    HANDLE handle =
        ::CreateFileW(Wide(name).c_str(), access, share, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE
               ? kNoFile
               : reinterpret_cast<FileHandle>(handle);
  }

  std::vector<std::string> arguments_;
  std::string executable_;
};

}  // namespace

std::unique_ptr<Platform> NewSystemPlatform(int argc, char** argv) {
  return std::make_unique<Win32Platform>(argc, argv);
}

}  // namespace velkor
