// Engine paths are wide strings written the Windows way. Natively a
// backslash is no separator, so file operations go through FilePath, which
// maps them onto the host's separators; on Windows it changes nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/win32_api.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ostrel {

inline std::filesystem::path FilePath(const std::wstring& path) {
#if defined(_WIN32)
  return std::filesystem::path(path);
#else
  std::wstring native = path;
  for (wchar_t& c : native) {
    if (c == L'\\') c = L'/';
  }
  return std::filesystem::path(native);
#endif
}

// fopen for a wide path; mode is plain ASCII such as "wb". A directory is
// no file: Windows refuses to open one, and natively it is refused alike.
inline std::FILE* OpenFile(const std::wstring& path, const char* mode) {
#if defined(_WIN32)
  const std::wstring wideMode(mode,
                              mode + std::char_traits<char>::length(mode));
  return _wfopen(path.c_str(), wideMode.c_str());
#else
  std::FILE* file = std::fopen(FilePath(path).c_str(), mode);
  struct stat status;
  if (file != nullptr &&
      (fstat(fileno(file), &status) != 0 || S_ISDIR(status.st_mode))) {
    std::fclose(file);
    return nullptr;
  }
  return file;
#endif
}

// Closes the file on every way out of a scope; a close whose result
// matters is made explicitly with fclose(file.release()).
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A stream over a handle from CreateFileW opened for writing, which then
// owns it; null, with the handle closed, when none can be made.
inline std::FILE* WriteStreamOf(HANDLE handle) {
#if defined(_WIN32)
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                         _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(descriptor, "wb");
  if (file == nullptr) _close(descriptor);
#else
  const int descriptor = native::TakeDescriptor(handle);
  if (descriptor < 0) return nullptr;
  std::FILE* file = fdopen(descriptor, "wb");
  if (file == nullptr) close(descriptor);
#endif
  return file;
}

// Closes a kernel handle on every way out of a scope; null stands for no
// handle. A close whose result matters is made explicitly with
// CloseHandle(handle.release()).
struct HandleCloser {
  using pointer = HANDLE;
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A new file at path, open for writing; null when anything is in the way,
// with the reason as the last error. Whatever stood at path is removed
// first (a directory is not).
//
// Created new, never truncated: under Wine fopen's "wb" truncates even a
// new file, and on ext4 (auto_da_alloc) a file truncated to zero is
// written back when it is closed: about 0.2 s in the close of a merged
// 1 GiB file, and a little in the close of every part.
inline Handle CreateFreshHandle(const std::wstring& path) {
  const bool deleted = DeleteFileW(path.c_str()) != FALSE;
  const DWORD deleteError = deleted ? 0 : GetLastError();
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) return Handle(handle);
  // The file stands because another program holds it: that is the
  // reason, not that it exists.
  if (GetLastError() == ERROR_FILE_EXISTS &&
      deleteError == ERROR_SHARING_VIOLATION) {
    SetLastError(deleteError);
  }
  return Handle();
}

// CreateFreshHandle as a stream for binary writing.
inline std::FILE* CreateFreshFile(const std::wstring& path) {
  Handle handle = CreateFreshHandle(path);
  return handle ? WriteStreamOf(handle.release()) : nullptr;
}

}  // namespace ostrel
