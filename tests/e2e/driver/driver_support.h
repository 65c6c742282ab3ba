// What every scenario of the driver shares: the loaded library, "key value"
// output on stdout, argument parsing and the waits on the background job.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel.h"
#include "ostrel_library.h"

namespace driver {

using Args = std::vector<std::wstring>;
using Clock = std::chrono::steady_clock;
using ostrel_library::Api;

constexpr int kExitUnexpected = 1;
constexpr int kExitUsage = 2;
// Upper bound of every wait for a job or a callback; tests time out sooner.
constexpr int kWaitLimitMs = 120000;
// Preset in a size or progress output, to show whether the library wrote it.
constexpr uint64_t kSizeSentinel = 0xDEADBEEFCAFEF00DULL;

// ---------------------------------------------------------------------------
// Loading

struct Library {
  std::wstring path;
  HMODULE module = nullptr;
  Api api{};
};

bool OpenLibrary(Library *lib, bool resolve);
// Returns whether the module is really gone from the process afterwards.
bool CloseLibrary(Library *lib);

// ---------------------------------------------------------------------------
// Output and argument helpers

void Put(const char *key, const char *value);
void PutInt(const char *key, int64_t value);
void PutU64(const char *key, uint64_t value);
void PutPair(const char *key, uint64_t first, uint64_t second);

int Fail(const char *message);

bool ParseInt64(const std::wstring &text, int64_t *value);
bool ParseInt32(const std::wstring &text, int32_t *value);
bool ParseUint64(const std::wstring &text, uint64_t *value);
// "-" stands for a null string pointer.
const wchar_t *OrNull(const std::wstring &text);

int64_t MsSince(Clock::time_point start);
bool FileExists(const wchar_t *path);

// ---------------------------------------------------------------------------
// The background job

struct Progress {
  uint64_t downloaded = 0;
  uint64_t total = 0;
};

Progress ReadProgress(const Api &api);
void PutJobState(const Api &api, const char *status_key,
                 const char *progress_key);
// Polls until the job has left JobPending; false when the wait limit ran out.
bool WaitJobEnd(const Api &api);
// Gives up on a job that did not end in time, so that the process can exit.
int AbandonJob(const Api &api);

}  // namespace driver
