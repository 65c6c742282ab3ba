// Scenarios: the job among other things the host does at the same time:
// cancels right after the start, a blocking download of the same file,
// threads that call every export at once, a moved current directory, and
// another program that holds the output open.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver_sync.h"
#include "scenarios.h"

namespace driver {
namespace {

void AppendInt(std::string *list, int64_t value) {
  if (!list->empty()) *list += ',';
  *list += std::to_string(value);
}

constexpr int64_t kMaxRounds = 1000;
constexpr int32_t kStartCancelThreads = 0;
constexpr int32_t kStartCancelAttempts = 3;

}  // namespace

// StartDownloadW and CancelDownload back to back, nothing between them, in
// rounds: per round the start result, the job's status and whether OUT
// exists afterwards.
int ScenarioJobStartCancel(Library &lib, const Args &args) {
  const Api &api = lib.api;
  int64_t rounds = 0;
  if (!ParseInt64(args[2], &rounds) || rounds < 1 || rounds > kMaxRounds)
    return Fail("job-start-cancel: bad arguments (rounds 1..1000)");
  std::string starts, statuses, outputs;
  for (int64_t round = 0; round < rounds; ++round) {
    int32_t start =
        api.StartDownloadW(args[0].c_str(), args[1].c_str(),
                           kStartCancelThreads, kStartCancelAttempts);
    if (start == ResultOk) api.CancelDownload();
    if (start == ResultOk && !WaitJobEnd(api)) return AbandonJob(api);
    api.FinishDownload();
    AppendInt(&starts, start);
    AppendInt(&statuses, api.GetDownloadStatus());
    AppendInt(&outputs, FileExists(args[1].c_str()));
  }
  Put("starts", starts.c_str());
  Put("statuses", statuses.c_str());
  Put("outputs", outputs.c_str());
  return 0;
}

namespace {

constexpr int32_t kJobAndGetThreads = 1;
constexpr int32_t kJobAndGetAttempts = 3;

// Polls until the job has downloaded something; false when it ended first
// or the wait limit ran out.
bool WaitJobProgress(const Api &api) {
  Clock::time_point start = Clock::now();
  while (api.GetDownloadStatus() == JobPending) {
    if (ReadProgress(api).downloaded > 0) return true;
    if (MsSince(start) > kWaitLimitMs) return false;
    Sleep(5);
  }
  return false;
}

}  // namespace

// The background job and, once it has written bytes, a blocking
// DownloadFileW of the same URL into the same OUT from the host's thread.
int ScenarioJobAndGet(Library &lib, const Args &args) {
  const Api &api = lib.api;
  const wchar_t *url = args[0].c_str();
  const wchar_t *out = args[1].c_str();
  int32_t start =
      api.StartDownloadW(url, out, kJobAndGetThreads, kJobAndGetAttempts);
  PutInt("start", start);
  if (start != ResultOk) return 0;
  PutInt("job_progressed", WaitJobProgress(api));
  Clock::time_point get_start = Clock::now();
  int32_t result = api.DownloadFileW(url, out, kJobAndGetThreads,
                                     kJobAndGetAttempts, nullptr, nullptr);
  PutInt("get_result", result);
  PutInt("get_elapsed_ms", MsSince(get_start));
  PutInt("job_pending_after_get", api.GetDownloadStatus() == JobPending);
  PutInt("output_exists_after_get", FileExists(out));
  if (!WaitJobEnd(api)) return AbandonJob(api);
  api.FinishDownload();
  PutJobState(api, "status", "progress");
  return 0;
}

namespace {

// Counts of what the hammering threads did and saw.
struct HammerCounts {
  std::atomic<uint64_t> starts_ok{0}, starts_busy{0}, starts_empty{0};
  std::atomic<uint64_t> starts_other{0}, statuses{0}, bad_statuses{0};
  std::atomic<uint64_t> progresses{0}, cancels{0}, finishes{0};

  void Print() const {
    PutU64("starts_ok", starts_ok);
    PutU64("starts_busy", starts_busy);
    PutU64("starts_empty", starts_empty);
    PutU64("starts_other", starts_other);
    PutU64("statuses", statuses);
    PutU64("bad_statuses", bad_statuses);
    PutU64("progresses", progresses);
    PutU64("cancels", cancels);
    PutU64("finishes", finishes);
  }
};

void CountStart(HammerCounts *counts, int32_t result) {
  if (result == ResultOk)
    ++counts->starts_ok;
  else if (result == ResultJobBusy)
    ++counts->starts_busy;
  else if (result == ResultEmptyArgument)
    ++counts->starts_empty;
  else
    ++counts->starts_other;
}

// Pollers only make the lock-free calls, so that those keep running while
// the other threads wait on the job's lock.
void HammerOnce(const Api &api, const Args &args, bool poller,
                std::mt19937 &rng, HammerCounts *counts) {
  uint64_t downloaded = 0;
  uint64_t total = 0;
  int32_t status = 0;
  switch (poller ? 2 + rng() % 5 : rng() % 8) {
    case 0:
      CountStart(counts,
                 api.StartDownloadW(args[0].c_str(), args[1].c_str(),
                                    static_cast<int32_t>(rng() % 5), 2));
      break;
    case 1:
      CountStart(counts, api.StartDownloadW(rng() % 2 ? L"" : nullptr,
                                            args[1].c_str(), 1, 1));
      break;
    case 2:
    case 3:
      status = api.GetDownloadStatus();
      ++counts->statuses;
      if (status != JobPending && status != JobDone &&
          (status < -ResultPartMissing || status > -ResultProbeFailed))
        ++counts->bad_statuses;
      break;
    case 4:
    case 5:
      api.GetDownloadProgress(rng() % 4 ? &downloaded : nullptr,
                              rng() % 4 ? &total : nullptr);
      ++counts->progresses;
      break;
    case 6:
      api.CancelDownload();
      ++counts->cancels;
      break;
    default:
      api.FinishDownload();
      ++counts->finishes;
      break;
  }
}

}  // namespace

int ScenarioJobHammer(Library &lib, const Args &args) {
  const Api &api = lib.api;
  int64_t seconds = 0;
  int64_t thread_count = 0;
  if (!ParseInt64(args[2], &seconds) || !ParseInt64(args[3], &thread_count) ||
      seconds < 0 || seconds > 240 || thread_count < 1 || thread_count > 64)
    return Fail("job-hammer: bad arguments (seconds 0..240, threads 1..64)");
  HammerCounts counts;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < thread_count; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(static_cast<uint32_t>(1000 + i));  // Reproducible.
      while (Clock::now() < deadline)
        HammerOnce(api, args, i % 2 == 1, rng, &counts);
    });
  }
  for (std::thread &t : threads) t.join();
  api.CancelDownload();
  api.FinishDownload();
  counts.Print();
  PutJobState(api, "status", "progress");
  return 0;
}

namespace {

// A host that moves its current directory during a download, as a common
// file dialog does: once the download (get: DownloadFileW, job: the
// background job) has written bytes, SetCurrentDirectoryW(DIR).
int32_t OSTREL_CALL SignalFirstProgress(uint64_t, uint64_t, void *context) {
  static_cast<Latch *>(context)->Set();
  return 0;
}

}  // namespace

int ScenarioMovedCwd(Library &lib, const Args &args) {
  const Api &api = lib.api;
  int32_t threads = 0;
  const bool job = args[0] == L"job";
  if ((!job && args[0] != L"get") || !ParseInt32(args[4], &threads))
    return Fail("moved-cwd: bad arguments");
  const wchar_t *url = args[1].c_str();
  const wchar_t *out = args[2].c_str();
  const wchar_t *dir = args[3].c_str();
  Latch progressed;
  std::atomic<int> moved{0};
  std::thread mover([&] {
    if (progressed.Wait(kWaitLimitMs)) moved = SetCurrentDirectoryW(dir) != 0;
  });
  if (job) {
    int32_t start = api.StartDownloadW(url, out, threads, 3);
    PutInt("start", start);
    if (start == ResultOk && WaitJobProgress(api)) progressed.Set();
    bool ended = start != ResultOk || WaitJobEnd(api);
    progressed.Set();  // in any case, so that the mover ends
    mover.join();
    if (!ended) return AbandonJob(api);
    api.FinishDownload();
    const int32_t status = api.GetDownloadStatus();
    PutInt("result", status == JobDone ? ResultOk : -status);
  } else {
    int32_t result = api.DownloadFileW(url, out, threads, 3,
                                       SignalFirstProgress, &progressed);
    progressed.Set();
    mover.join();
    PutInt("result", result);
  }
  PutInt("moved", moved);
  return 0;
}

// Another program's reader of the output: it holds PATH open for reading,
// sharing reading (and writing, with read-write) but never deletion, for
// SECONDS or until it is killed.
int ScenarioHold(Library &, const Args &args) {
  constexpr DWORD kMsPerSecond = 1000;
  int32_t seconds = 0;
  const bool share_write = args[2] == L"read-write";
  if (!ParseInt32(args[1], &seconds) || seconds < 0 ||
      (!share_write && args[2] != L"read"))
    return Fail("hold: bad arguments");
  const DWORD share = FILE_SHARE_READ | (share_write ? FILE_SHARE_WRITE : 0);
  HANDLE file = CreateFileW(args[0].c_str(), GENERIC_READ, share, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("hold: cannot open the file");
  Put("held", "1");
  Sleep(static_cast<DWORD>(seconds) * kMsPerSecond);
  CloseHandle(file);
  return 0;
}

}  // namespace driver
