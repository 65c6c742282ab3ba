// The kernel services the engine uses, for native builds.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "platform/file_path.h"
#include "platform/native/kernel_faults.h"
#include "platform/win32_api.h"

namespace {

constexpr mode_t NewFileMode = 0644;

thread_local DWORD LastError = 0;

ostrel::native::KernelFault Fault;
ostrel::native::FreeSpace FreeSpaceOverride;

// What a native file handle stands for.
struct NativeFile {
  int descriptor;
  std::string path;
  std::wstring widePath;
  bool deleteOnClose;
};

// The Windows error closest to errno, as the kernel would report it.
DWORD ErrorOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EWOULDBLOCK:
      return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    case EFBIG:
      return ERROR_DISK_FULL;
    default:
      return ERROR_GEN_FAILURE;
  }
}

BOOL Fail(DWORD error) {
  LastError = error;
  return FALSE;
}

// The test's fault for this call, if any; 0 lets the call go on.
DWORD FaultAt(ostrel::native::KernelCall call, const std::wstring& path) {
  return Fault ? Fault(call, path) : 0;
}

// The file at path is still the one descriptor has open: a holder that
// closed (and so deleted) it in the meantime leaves us an orphan.
bool StillNamed(int descriptor, const std::string& path) {
  struct stat opened;
  struct stat named;
  return fstat(descriptor, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int OpenFlags(DWORD access, DWORD disposition) {
  const int mode = (access & GENERIC_WRITE) != 0 ? O_RDWR : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW:
      return mode | O_CREAT | O_EXCL;
    case OPEN_ALWAYS:
      return mode | O_CREAT;
    default:
      return mode;
  }
}

NativeFile* FileOf(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  return static_cast<NativeFile*>(handle);
}

}  // namespace

namespace ostrel::native {

void SetKernelFault(KernelFault fault) { Fault = std::move(fault); }

void SetFreeSpace(FreeSpace freeSpace) {
  FreeSpaceOverride = std::move(freeSpace);
}

int TakeDescriptor(HANDLE handle) {
  NativeFile* file = FileOf(handle);
  if (file == nullptr) return -1;
  const int descriptor = file->descriptor;
  delete file;
  return descriptor;
}

}  // namespace ostrel::native

extern "C" {

void Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetTickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

DWORD GetLastError() { return LastError; }

void SetLastError(DWORD error) { LastError = error; }

// Deletes one file; like the Windows call it leaves a directory alone.
BOOL DeleteFileW(LPCWSTR path) {
  const DWORD fault = FaultAt(ostrel::native::KernelCall::DeleteFile, path);
  if (fault != 0) return Fail(fault);
  std::error_code error;
  const std::filesystem::path file = ostrel::FilePath(path);
  if (std::filesystem::is_directory(file, error)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (std::filesystem::remove(file, error)) return TRUE;
  return Fail(error ? ErrorOf(error.value()) : ERROR_FILE_NOT_FOUND);
}

// Renames a file; like the Windows call it never replaces a directory, and
// replaces a file only when asked to.
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags) {
  const DWORD fault = FaultAt(ostrel::native::KernelCall::MoveFileEx, existing);
  if (fault != 0) return Fail(fault);
  std::error_code error;
  const std::filesystem::path from = ostrel::FilePath(existing);
  const std::filesystem::path to = ostrel::FilePath(replacement);
  if (std::filesystem::is_directory(from, error) ||
      std::filesystem::is_directory(to, error)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if ((flags & MOVEFILE_REPLACE_EXISTING) == 0 &&
      std::filesystem::exists(to, error)) {
    return Fail(ERROR_ALREADY_EXISTS);
  }
  std::filesystem::rename(from, to, error);
  return error ? Fail(ErrorOf(error.value())) : TRUE;
}

// An exclusive lock stands in for the share mode: a second open of the
// same file fails while the first handle is open, in this process or any.
// Like the Windows call, a new file is never made through a link (the name
// counts as taken), and an existing one is opened through it.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD flags, HANDLE) {
  std::string name;
  try {
    name = ostrel::FilePath(path).string();
  } catch (...) {
    Fail(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  const DWORD fault = FaultAt((access & GENERIC_WRITE) != 0
                                  ? ostrel::native::KernelCall::CreateFile
                                  : ostrel::native::KernelCall::OpenForReading,
                              path);
  if (fault != 0) {
    Fail(fault);
    return INVALID_HANDLE_VALUE;
  }
  const int descriptor = open(
      name.c_str(), OpenFlags(access, disposition) | O_CLOEXEC, NewFileMode);
  if (descriptor < 0) {
    Fail(ErrorOf(errno));
    return INVALID_HANDLE_VALUE;
  }
  struct stat status;
  // Windows opens no directory as a file.
  if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
    close(descriptor);
    Fail(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (flock(descriptor, LOCK_EX | LOCK_NB) != 0 ||
      !StillNamed(descriptor, name)) {
    close(descriptor);
    Fail(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  NativeFile* file =
      new (std::nothrow) NativeFile{descriptor, std::move(name), path,
                                    (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0};
  if (file == nullptr) {
    close(descriptor);
    Fail(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD bytesToWrite,
               DWORD* bytesWritten, void*) {
  NativeFile* file = FileOf(handle);
  if (bytesWritten != nullptr) *bytesWritten = 0;
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  const DWORD fault =
      FaultAt(ostrel::native::KernelCall::WriteFile, file->widePath);
  if (fault != 0) return Fail(fault);
  const char* bytes = static_cast<const char*>(buffer);
  DWORD written = 0;
  while (written < bytesToWrite) {
    const ssize_t n =
        write(file->descriptor, bytes + written, bytesToWrite - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (bytesWritten != nullptr) *bytesWritten = written;
      return Fail(ErrorOf(errno));
    }
    written += static_cast<DWORD>(n);
  }
  if (bytesWritten != nullptr) *bytesWritten = written;
  return TRUE;
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
              void*) {
  NativeFile* file = FileOf(handle);
  if (bytesRead != nullptr) *bytesRead = 0;
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  char* bytes = static_cast<char*>(buffer);
  DWORD got = 0;
  // Like a read of a disk file on Windows: as many bytes as asked, fewer
  // only at the end of the file.
  while (got < bytesToRead) {
    const ssize_t n = read(file->descriptor, bytes + got, bytesToRead - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorOf(errno));
    }
    if (n == 0) break;
    got += static_cast<DWORD>(n);
  }
  if (bytesRead != nullptr) *bytesRead = got;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance,
                      LARGE_INTEGER* newPointer, DWORD moveMethod) {
  NativeFile* file = FileOf(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (moveMethod != FILE_BEGIN || distance.QuadPart < 0) {
    return Fail(ERROR_GEN_FAILURE);
  }
  const off_t position = lseek(file->descriptor, distance.QuadPart, SEEK_SET);
  if (position < 0) return Fail(ErrorOf(errno));
  if (newPointer != nullptr) newPointer->QuadPart = position;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle) {
  NativeFile* file = FileOf(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  const DWORD fault =
      FaultAt(ostrel::native::KernelCall::FlushFileBuffers, file->widePath);
  if (fault != 0) return Fail(fault);
  return fsync(file->descriptor) == 0 ? TRUE : Fail(ErrorOf(errno));
}

BOOL CloseHandle(HANDLE handle) {
  NativeFile* file = FileOf(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // Deleted before the lock goes, so a waiting opener sees the orphan.
  if (file->deleteOnClose) unlink(file->path.c_str());
  const bool closed = close(file->descriptor) == 0;
  delete file;
  return closed ? TRUE : Fail(ErrorOf(errno));
}

DWORD GetFileAttributesW(LPCWSTR path) {
  struct stat status;
  std::string name;
  try {
    name = ostrel::FilePath(path).string();
  } catch (...) {
    Fail(ERROR_GEN_FAILURE);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (stat(name.c_str(), &status) != 0) {
    Fail(ErrorOf(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  return S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY
                                 : FILE_ATTRIBUTE_NORMAL;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* freeToCaller,
                         ULARGE_INTEGER* totalBytes,
                         ULARGE_INTEGER* totalFreeBytes) {
  if (freeToCaller == nullptr || totalBytes != nullptr ||
      totalFreeBytes != nullptr) {
    return Fail(ERROR_GEN_FAILURE);
  }
  if (FreeSpaceOverride) {
    freeToCaller->QuadPart = FreeSpaceOverride();
    return TRUE;
  }
  std::string name;
  try {
    name = ostrel::FilePath(directory).string();
  } catch (...) {
    return Fail(ERROR_GEN_FAILURE);
  }
  struct statvfs status;
  if (statvfs(name.c_str(), &status) != 0) return Fail(ErrorOf(errno));
  freeToCaller->QuadPart =
      static_cast<unsigned long long>(status.f_bavail) * status.f_frsize;
  return TRUE;
}
}
