// Loading ostrel.dll at run time: the library next to this program (or at
// the full path in the environment variable OSTREL_DLL), every export
// resolved by name and checked against its ordinal.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "ostrel.h"

namespace ostrel_library {

struct Api {
  void(OSTREL_CALL *CancelDownload)(void);
  int32_t(OSTREL_CALL *DownloadFileW)(const wchar_t *, const wchar_t *, int32_t,
                                      int32_t, ProgressCallback, void *);
  void(OSTREL_CALL *FinishDownload)(void);
  void(OSTREL_CALL *GetDownloadProgress)(uint64_t *, uint64_t *);
  int32_t(OSTREL_CALL *GetDownloadStatus)(void);
  int32_t(OSTREL_CALL *GetRemoteFileSizeW)(const wchar_t *, uint64_t *);
  int32_t(OSTREL_CALL *StartDownloadW)(const wchar_t *, const wchar_t *,
                                       int32_t, int32_t);
};

inline std::wstring EnvVar(const wchar_t *name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::wstring();
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(name, &value[0], size);
  value.resize(length < size ? length : 0);
  return value;
}

inline std::wstring ExeDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length =
        GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring()
                                     : path.substr(0, slash + 1);
}

inline std::wstring LibraryPath() {
  std::wstring path = EnvVar(L"OSTREL_DLL");
  return path.empty() ? ExeDirectory() + L"ostrel.dll" : path;
}

// Resolves one export by name and by ordinal; both must give one address.
template <typename Fn>
bool Resolve(HMODULE module, const char *name, WORD ordinal, Fn *out) {
  FARPROC by_name = GetProcAddress(module, name);
  FARPROC by_ordinal = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
  if (by_name == nullptr || by_ordinal == nullptr) {
    std::fprintf(stderr, "export %s (ordinal %u) is missing\n", name, ordinal);
    return false;
  }
  if (by_name != by_ordinal) {
    std::fprintf(stderr, "export %s is not ordinal %u\n", name, ordinal);
    return false;
  }
  // Going through void (*)(void) is the sanctioned way to change a function
  // pointer's type without a cast-function-type warning.
  *out = reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(by_name));
  return true;
}

inline bool ResolveApi(HMODULE module, Api *api) {
  return Resolve(module, "CancelDownload", 1, &api->CancelDownload) &&
         Resolve(module, "DownloadFileW", 2, &api->DownloadFileW) &&
         Resolve(module, "FinishDownload", 3, &api->FinishDownload) &&
         Resolve(module, "GetDownloadProgress", 4, &api->GetDownloadProgress) &&
         Resolve(module, "GetDownloadStatus", 5, &api->GetDownloadStatus) &&
         Resolve(module, "GetRemoteFileSizeW", 6, &api->GetRemoteFileSizeW) &&
         Resolve(module, "StartDownloadW", 7, &api->StartDownloadW);
}

// Loads the library and resolves every export; null on failure, with the
// reason on stderr.
inline HMODULE Load(const std::wstring &path, Api *api) {
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %ls (error %lu)\n", path.c_str(),
                 GetLastError());
    return nullptr;
  }
  if (api != nullptr && !ResolveApi(module, api)) {
    FreeLibrary(module);
    return nullptr;
  }
  return module;
}

}  // namespace ostrel_library
