// Engine paths are wide strings written the Windows way. Natively a
// backslash is no separator, so file operations go through FilePath, which
// maps them onto the host's separators; on Windows it changes nothing.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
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

}  // namespace ostrel
