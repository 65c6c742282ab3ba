// The file-system queries of the engine, for native builds: paths made
// full, the attributes and size of a name, and new directories, with the
// error codes of the Windows calls the engine tests.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file_path.h"
#include "platform/win32_api.h"

namespace {

constexpr mode_t DirectoryMode = 0777;
constexpr unsigned SizeHighShift = 32;

DWORD ErrorFor(int error) {
  switch (error) {
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Windows ignores dots and spaces at the end of a name.
std::wstring WithoutTrailingDots(std::wstring path) {
  const std::size_t name = path.find_last_of(L'/') + 1;
  std::size_t end = path.size();
  while (end > name && (path[end - 1] == L'.' || path[end - 1] == L' ')) {
    --end;
  }
  if (end > name) path.resize(end);
  return path;
}

}  // namespace

extern "C" {

DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer,
                       LPWSTR* filePart) {
  if (filePart != nullptr) *filePart = nullptr;
  std::wstring full;
  try {
    if (*path == L'\0') return Fail(ERROR_PATH_NOT_FOUND);
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (error) return Fail(ERROR_ACCESS_DENIED);
    full = WithoutTrailingDots(
        (current / ostrel::FilePath(path)).lexically_normal().wstring());
  } catch (...) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  const DWORD length = static_cast<DWORD>(full.size());
  if (buffer == nullptr || bufferLength <= length) return length + 1;
  std::memcpy(buffer, full.c_str(), (full.size() + 1) * sizeof(wchar_t));
  return length;
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS,
                          LPVOID information) {
  struct stat status;
  std::string name;
  try {
    name = ostrel::FilePath(path).string();
  } catch (...) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (stat(name.c_str(), &status) != 0) return Fail(ErrorFor(errno));
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY
                                                   : FILE_ATTRIBUTE_NORMAL;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  data->nFileSizeHigh = static_cast<DWORD>(size >> SizeHighShift);
  data->nFileSizeLow = static_cast<DWORD>(size);
  return TRUE;
}

// A missing parent is ERROR_PATH_NOT_FOUND, as on Windows.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  std::string name;
  try {
    name = ostrel::FilePath(path).string();
  } catch (...) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (mkdir(name.c_str(), DirectoryMode) == 0) return TRUE;
  const int error = errno;
  return Fail(error == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFor(error));
}
}
