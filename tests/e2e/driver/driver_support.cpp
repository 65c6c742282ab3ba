/*
 * Wraps the loading and unloading of the library, strict number parsing, "key value" lines on
 * stdout and polling of the background job. Job helpers call through the Api table that
 * OpenLibrary fills when asked to resolve, so they need a library opened that way and not yet
 * closed. Failures come back as false or as an exit code.
 */
#include "driver_support.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace driver {

bool OpenLibrary(Library *lib, bool resolve) {
  lib->path = ostrel_library::LibraryPath();
  lib->module = ostrel_library::Load(lib->path, resolve ? &lib->api : nullptr);
  return lib->module != nullptr;
}

bool CloseLibrary(Library *lib) {
  FreeLibrary(lib->module);
  lib->module = nullptr;
  // The old entries point into the module just freed, so none may stay callable.
  lib->api = Api{};
  return GetModuleHandleW(lib->path.c_str()) == nullptr;
}

void Put(const char *key, const char *value) {
  std::printf("%s %s\n", key, value);
}
void PutInt(const char *key, int64_t value) {
  std::printf("%s %" PRId64 "\n", key, value);
}
void PutU64(const char *key, uint64_t value) {
  std::printf("%s %" PRIu64 "\n", key, value);
}
void PutPair(const char *key, uint64_t first, uint64_t second) {
  std::printf("%s %" PRIu64 " %" PRIu64 "\n", key, first, second);
}

int Fail(const char *message) {
  std::fprintf(stderr, "ostrel_driver: %s\n", message);
  return kExitUnexpected;
}

bool ParseInt64(const std::wstring &text, int64_t *value) {
  wchar_t *end = nullptr;
  // wcstoll sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // number.
  errno = 0;
  long long parsed = std::wcstoll(text.c_str(), &end, 10);
  // The whole text must be used up: "12x" stops at x and fails, leaving *value untouched.
  if (text.empty() || *end != L'\0' || errno == ERANGE) return false;
  *value = parsed;
  return true;
}

bool ParseInt32(const std::wstring &text, int32_t *value) {
  int64_t parsed = 0;
  if (!ParseInt64(text, &parsed) || parsed < INT32_MIN || parsed > INT32_MAX)
    return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

bool ParseUint64(const std::wstring &text, uint64_t *value) {
  wchar_t *end = nullptr;
  errno = 0;
  unsigned long long parsed = std::wcstoull(text.c_str(), &end, 10);
  // wcstoull accepts a sign and wraps, turning "-1" into 18446744073709551615, hence the check for
  // a leading minus.
  if (text.empty() || text[0] == L'-' || *end != L'\0' || errno == ERANGE)
    return false;
  *value = parsed;
  return true;
}

const wchar_t *OrNull(const std::wstring &text) {
  // The pointer borrows text's buffer, so text must outlive its use.
  return text == L"-" ? nullptr : text.c_str();
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               start)
      .count();
}

Progress ReadProgress(const Api &api) {
  Progress p;
  api.GetDownloadProgress(&p.downloaded, &p.total);
  return p;
}

void PutJobState(const Api &api, const char *status_key,
                 const char *progress_key) {
  // Status and progress come from separate calls, so a running job can move on between the two
  // lines.
  PutInt(status_key, api.GetDownloadStatus());
  Progress p = ReadProgress(api);
  PutPair(progress_key, p.downloaded, p.total);
}

bool WaitJobEnd(const Api &api) {
  Clock::time_point start = Clock::now();
  while (api.GetDownloadStatus() == JobPending) {
    if (MsSince(start) > kWaitLimitMs) return false;
    Sleep(5);
  }
  return true;
}

int AbandonJob(const Api &api) {
  api.CancelDownload();
  api.FinishDownload();
  return Fail("the job did not end within the wait limit");
}

bool FileExists(const wchar_t *path) {
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace driver
