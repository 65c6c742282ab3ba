// The kernel services the engine uses, for native builds.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "platform/file_path.h"
#include "platform/win32_api.h"

namespace {

constexpr mode_t LockFileMode = 0644;

// What a native lock-file handle stands for.
struct LockFile {
  int descriptor;
  std::string path;
  bool deleteOnClose;
};

// The file at path is still the one descriptor has open: a holder that
// closed (and so deleted) it in the meantime leaves us an orphan.
bool StillNamed(int descriptor, const std::string& path) {
  struct stat opened;
  struct stat named;
  return fstat(descriptor, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

extern "C" {

void Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetTickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Deletes one file; like the Windows call it leaves a directory alone.
BOOL DeleteFileW(LPCWSTR path) {
  std::error_code error;
  const std::filesystem::path file = ostrel::FilePath(path);
  if (std::filesystem::is_directory(file, error)) return FALSE;
  return std::filesystem::remove(file, error) ? TRUE : FALSE;
}

// Renames a file; like the Windows call it never replaces a directory, and
// replaces a file only when asked to.
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags) {
  std::error_code error;
  const std::filesystem::path from = ostrel::FilePath(existing);
  const std::filesystem::path to = ostrel::FilePath(replacement);
  if (std::filesystem::is_directory(from, error) ||
      std::filesystem::is_directory(to, error)) {
    return FALSE;
  }
  if ((flags & MOVEFILE_REPLACE_EXISTING) == 0 &&
      std::filesystem::exists(to, error)) {
    return FALSE;
  }
  std::filesystem::rename(from, to, error);
  return error ? FALSE : TRUE;
}

// An exclusive lock stands in for a share mode of 0: a second open of the
// same file fails while the first handle is open, in this process or any.
// Like the Windows call, a new file is never made through a link (the name
// counts as taken), and an existing one is opened through it.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD flags, HANDLE) {
  std::string name;
  try {
    name = ostrel::FilePath(path).string();
  } catch (...) {
    return INVALID_HANDLE_VALUE;
  }
  const int mode = (access & GENERIC_WRITE) != 0 ? O_RDWR : O_RDONLY;
  const int creation = disposition == CREATE_NEW      ? O_CREAT | O_EXCL
                       : disposition == OPEN_EXISTING ? 0
                                                      : O_CREAT;
  const int descriptor =
      open(name.c_str(), mode | creation | O_CLOEXEC, LockFileMode);
  if (descriptor < 0) return INVALID_HANDLE_VALUE;
  // Windows opens no directory without backup semantics.
  struct stat status;
  if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode) ||
      flock(descriptor, LOCK_EX | LOCK_NB) != 0 ||
      !StillNamed(descriptor, name)) {
    close(descriptor);
    return INVALID_HANDLE_VALUE;
  }
  LockFile* file = new (std::nothrow) LockFile{
      descriptor, std::move(name), (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0};
  if (file == nullptr) close(descriptor);
  return file != nullptr ? file : INVALID_HANDLE_VALUE;
}

BOOL CloseHandle(HANDLE handle) {
  LockFile* file = static_cast<LockFile*>(handle);
  if (file == nullptr || handle == INVALID_HANDLE_VALUE) return FALSE;
  // Deleted before the lock goes, so a waiting opener sees the orphan.
  if (file->deleteOnClose) unlink(file->path.c_str());
  const bool closed = close(file->descriptor) == 0;
  delete file;
  return closed ? TRUE : FALSE;
}
}
