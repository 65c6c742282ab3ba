// Engine paths are wide strings written the Windows way. Natively a
// backslash is no separator, so file operations go through FilePath, which
// maps them onto the host's separators; on Windows it changes nothing.
#pragma once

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

// A new file at path, open for binary writing; null when anything is in
// the way. Whatever stood at path is removed first (a directory is not).
//
// Unlike fopen's "wb" this never truncates. Under Wine "wb" truncates even
// a new file, and on ext4 (auto_da_alloc) a file truncated to zero is
// written back when it is closed: about 0.2 s in the close of a merged
// 1 GiB output, and a little in the close of every part.
inline std::FILE* CreateFreshFile(const std::wstring& path) {
  DeleteFileW(path.c_str());
#if defined(_WIN32)
  const int descriptor =
      _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
             _S_IREAD | _S_IWRITE);
  if (descriptor < 0) return nullptr;
  std::FILE* file = _fdopen(descriptor, "wb");
  if (file == nullptr) _close(descriptor);
#else
  constexpr mode_t NewFileMode = 0666;
  const int descriptor =
      open(FilePath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
           NewFileMode);
  if (descriptor < 0) return nullptr;
  std::FILE* file = fdopen(descriptor, "wb");
  if (file == nullptr) close(descriptor);
#endif
  return file;
}

}  // namespace ostrel
