// Scenarios: the background job, started, polled, cancelled and joined.
#include <windows.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver_shim.h"
#include "driver_sync.h"
#include "scenarios.h"

namespace driver {
namespace {

// Distinct statuses in the order seen, and whether the polled downloaded
// count ever went down.
struct PollTrace {
  // Only consecutive repeats are folded, so a status that comes back is listed again: 1, 1, 0, 1
  // is kept as 1, 0, 1.
  std::vector<int32_t> statuses;
  // More than one entry means that the reported total changed while the job was polled.
  std::set<uint64_t> totals;
  bool monotonic = true;
  uint64_t last_downloaded = 0;
  uint64_t polls = 0;

  void Add(int32_t status, const Progress &p) {
    if (statuses.empty() || statuses.back() != status)
      statuses.push_back(status);
    // The comparison needs the previous count, so it comes before the update. After 100 a reading
    // of 80 clears the flag, and no later rise sets it again.
    if (p.downloaded < last_downloaded) monotonic = false;
    last_downloaded = p.downloaded;
    totals.insert(p.total);
    ++polls;
  }
  void Print() const {
    std::string seq;
    for (int32_t s : statuses)
      seq += (seq.empty() ? "" : ",") + std::to_string(s);
    Put("status_seq", seq.empty() ? "none" : seq.c_str());
    PutInt("progress_monotonic", monotonic);
    PutU64("distinct_totals", totals.size());
    PutU64("polls", polls);
  }
};

// Polls every millisecond or so until the job ends; cancels after
// cancel_after_ms when that is not negative. False on the wait limit.
bool PollJob(const Api &api, int64_t cancel_after_ms, PollTrace *trace) {
  // Each sample is recorded before the status is tested, so the trace includes the final one. On
  // false the job is still running and the caller has to deal with it, as ScenarioJob does through
  // AbandonJob.
  Clock::time_point start = Clock::now();
  bool cancelled = false;
  for (;;) {
    // Status first: once it is final, the counts read after it are final.
    int32_t status = api.GetDownloadStatus();
    Progress p = ReadProgress(api);
    trace->Add(status, p);
    if (status != JobPending) return true;
    int64_t elapsed = MsSince(start);
    if (elapsed > kWaitLimitMs) return false;
    // Cancels once and keeps polling, since the job still needs time to reach its final status. A
    // cancel_after_ms of 0 cancels on the first poll that finds the job pending.
    if (!cancelled && cancel_after_ms >= 0 && elapsed >= cancel_after_ms) {
      api.CancelDownload();
      cancelled = true;
    }
    Sleep(1);
  }
}

// GetDownloadProgress with one or both pointers null must serve the other.
void PutSplitProgress(const Api &api) {
  // The sentinel makes a count that was never written differ from one written as 0. The call with
  // two nulls has no output to check and merely has to return.
  uint64_t downloaded = kSizeSentinel;
  uint64_t total = kSizeSentinel;
  api.GetDownloadProgress(nullptr, nullptr);
  api.GetDownloadProgress(&downloaded, nullptr);
  api.GetDownloadProgress(nullptr, &total);
  PutPair("progress_split", downloaded, total);
}

// The second FinishDownload has no new job to wait for. Its time and state are printed under
// separate names, so they can be compared with those of the first.
int FinishTwice(const Api &api) {
  Clock::time_point start = Clock::now();
  api.FinishDownload();
  PutInt("finish_ms", MsSince(start));
  PutJobState(api, "status", "progress");
  start = Clock::now();
  api.FinishDownload();
  PutInt("second_finish_ms", MsSince(start));
  PutJobState(api, "status_after_second", "progress_after_second");
  PutSplitProgress(api);
  return 0;
}

}  // namespace

int ScenarioJob(Library &lib, const Args &args) {
  const Api &api = lib.api;
  int32_t threads = 0;
  int32_t attempts = 0;
  int64_t cancel_after_ms = -1;
  bool poll = true;
  bool misaligned_stack = false;
  bool ok = ParseInt32(args[2], &threads) && ParseInt32(args[3], &attempts);
  // The loop stops at the first bad argument. In the last branch ++i is reached only after the
  // flag and the count have been checked, so it stays in range.
  for (size_t i = 4; ok && i < args.size(); ++i) {
    if (args[i] == L"--finish-without-poll")
      poll = false;
    else if (args[i] == L"--misaligned-stack")
      misaligned_stack = true;
    else
      ok = args[i] == L"--cancel-after-ms" && i + 1 < args.size() &&
           ParseInt64(args[++i], &cancel_after_ms);
  }
  if (!ok) return Fail("job: bad arguments");

  int32_t start = 0;
  if (misaligned_stack) {
    MisalignedCall shim = CallMisaligned(api.StartDownloadW, args[0].c_str(),
                                         args[1].c_str(), threads, attempts);
    start = static_cast<int32_t>(shim.result);
    PutMisalignedCall(shim);
  } else {
    start =
        api.StartDownloadW(args[0].c_str(), args[1].c_str(), threads, attempts);
  }
  PutInt("start", start);
  // A refused start is a valid outcome, left to the reader of the output; there is no job to poll
  // or finish.
  if (start != ResultOk) return 0;
  if (!poll) {
    // FinishDownload blocks this thread, so the cancel has to come from the timer. The timer must
    // stay in scope until FinishTwice has returned; in the polled case PollJob cancels by itself.
    CancelTimer timer(api, cancel_after_ms);
    return FinishTwice(api);
  }
  PollTrace trace;
  if (!PollJob(api, cancel_after_ms, &trace)) return AbandonJob(api);
  trace.Print();
  return FinishTwice(api);
}

// Starts again while a job is running, after it has ended but before it is joined, and once it is
// finished. The null URL gives the call two possible reasons to refuse, so the result shows which
// one is reported first.
int ScenarioJobStartBusy(Library &lib, const Args &args) {
  const Api &api = lib.api;
  PutInt("start", api.StartDownloadW(args[0].c_str(), args[1].c_str(), 0, 1));
  PutInt("start_busy_running",
         api.StartDownloadW(nullptr, args[1].c_str(), 0, 1));
  if (!WaitJobEnd(api)) return AbandonJob(api);
  PutJobState(api, "status_ended", "progress_ended");
  PutInt("start_busy_ended",
         api.StartDownloadW(nullptr, args[1].c_str(), 0, 1));
  // With valid arguments, this shows whether a job that has ended but is not joined still blocks a
  // new one. The state printed next shows whether the attempt disturbed the old job's figures.
  PutInt("start_busy_ended_valid",
         api.StartDownloadW(args[0].c_str(), args[1].c_str(), 0, 1));
  PutJobState(api, "status_after_busy", "progress_after_busy");
  api.FinishDownload();
  PutJobState(api, "status_finished", "progress_finished");
  PutInt("start_null_idle", api.StartDownloadW(nullptr, args[1].c_str(), 0, 1));
  return 0;
}

namespace {

// Runs one job to its end and joins it; false on the wait limit.
bool RunJobToEnd(const Api &api, const wchar_t *url, const wchar_t *out,
                 int32_t *start) {
  *start = api.StartDownloadW(url, out, 0, 3);
  // True here means that nothing is left running, not that the job succeeded; callers learn of a
  // refusal from *start.
  if (*start != ResultOk) return true;
  bool ended = WaitJobEnd(api);
  // The cancel comes first, as FinishDownload waits for the job and could otherwise block long
  // past the limit.
  if (!ended) api.CancelDownload();
  api.FinishDownload();
  return ended;
}

}  // namespace

int ScenarioJobEmptyArgs(Library &lib, const Args &args) {
  const Api &api = lib.api;
  // With URL and OUT a job runs first, so the refused starts below meet the state of a finished
  // job; without arguments they meet a library that has run none.
  if (args.size() == 2) {
    int32_t start = 0;
    if (!RunJobToEnd(api, args[0].c_str(), args[1].c_str(), &start))
      return Fail("job-empty-args: the first job did not end");
    PutInt("first_start", start);
  } else if (!args.empty()) {
    return Fail("job-empty-args: give URL and OUT, or nothing");
  }
  PutJobState(api, "status_before", "progress_before");
  struct Case {
    const char *name;
    const wchar_t *url;
    const wchar_t *out;
  };
  // The first four cases spoil one argument each and keep the other usable, so a refusal can be
  // traced to that argument.
  const Case cases[] = {{"null_url", nullptr, L"x.bin"},
                        {"empty_url", L"", L"x.bin"},
                        {"null_path", L"http://127.0.0.1:9/x", nullptr},
                        {"empty_path", L"http://127.0.0.1:9/x", L""},
                        {"both_null", nullptr, nullptr},
                        {"both_empty", L"", L""}};
  for (const Case &c : cases) {
    std::printf("start_%s %" PRId32 "\n", c.name,
                api.StartDownloadW(c.url, c.out, 0, 1));
  }
  // Printed in the same form as before the cases, so any trace a refused start leaves in status or
  // progress shows as a difference.
  PutJobState(api, "status_after", "progress_after");
  api.FinishDownload();  // Harmless when, as expected, no job was started.
  return 0;
}

int ScenarioJobOverwriteBuffers(Library &lib, const Args &args) {
  const Api &api = lib.api;
  auto url = std::make_unique<wchar_t[]>(args[0].size() + 1);
  auto out = std::make_unique<wchar_t[]>(args[1].size() + 1);
  std::wcscpy(url.get(), args[0].c_str());
  std::wcscpy(out.get(), args[1].c_str());
  int32_t start = api.StartDownloadW(url.get(), out.get(), 0, 3);
  // A library that kept the host's pointers would now read garbage or freed
  // memory.
  std::wmemset(url.get(), L'#', args[0].size());
  // Both fills stop short of the terminator, so until the buffers are freed they hold strings of
  // the old length with wrong text.
  std::wmemset(out.get(), L'#', args[1].size());
  url.reset();
  out.reset();
  // Printed only now, to keep the gap between the start and the overwriting short.
  PutInt("start", start);
  if (start != ResultOk) return 0;
  if (!WaitJobEnd(api)) return AbandonJob(api);
  api.FinishDownload();
  PutJobState(api, "status", "progress");
  return 0;
}

// Calls StartDownloadW while another thread is inside FinishDownload for the first job, and
// reports which of the two returned first.
int ScenarioJobFinishConcurrent(Library &lib, const Args &args) {
  const Api &api = lib.api;
  PutInt("start1", api.StartDownloadW(args[0].c_str(), args[1].c_str(), 0, 3));
  std::atomic<int64_t> finish_returned_ms{-1};
  Clock::time_point t0 = Clock::now();
  std::thread finisher([&] {
    api.FinishDownload();
    finish_returned_ms = MsSince(t0);
  });
  Sleep(200);  // Let the finisher enter its wait.
  // A 0 here means that the first job was already over, so this run did not exercise the overlap.
  PutInt("job1_pending_before_start2", api.GetDownloadStatus() == JobPending);
  int32_t start2 = api.StartDownloadW(args[0].c_str(), args[1].c_str(), 0, 3);
  int64_t start2_returned_ms = MsSince(t0);
  // The join guarantees that finish_returned_ms has been stored before it is compared below.
  finisher.join();
  PutInt("start2", start2);
  // Equal times count as before: 950 and 950 print 1, 951 and 950 print 0.
  PutInt("finish_before_start2_returned",
         finish_returned_ms.load() <= start2_returned_ms);
  if (start2 != ResultOk) return 0;
  if (!WaitJobEnd(api)) return AbandonJob(api);
  api.FinishDownload();
  PutJobState(api, "status2", "progress2");
  return 0;
}

int ScenarioJobReload(Library &lib, const Args &args) {
  int32_t start = 0;
  if (!RunJobToEnd(lib.api, args[0].c_str(), args[1].c_str(), &start))
    return Fail("job-reload: the first job did not end");
  PutInt("start1", start);
  PutJobState(lib.api, "status1", "progress1");
  // RunJobToEnd has joined the job by now; unloading while a job thread still ran would take its
  // code away from under it.
  PutInt("unloaded", CloseLibrary(&lib));
  if (!OpenLibrary(&lib, true)) return Fail("job-reload: reload failed");
  // Read before any new job, so it shows what state a freshly loaded library reports.
  PutJobState(lib.api, "status_reloaded", "progress_reloaded");
  if (!RunJobToEnd(lib.api, args[0].c_str(), args[1].c_str(), &start))
    return Fail("job-reload: the second job did not end");
  PutInt("start2", start);
  PutJobState(lib.api, "status2", "progress2");
  return 0;
}

// Leaves the job unjoined on purpose: the process must still end, with the
// exit code returned from wmain.
int ScenarioJobExitWithoutFinish(Library &lib, const Args &args) {
  const Api &api = lib.api;
  int32_t exit_code = 0;
  bool wait_end = args.size() == 4 && args[3] == L"--wait-end";
  if (!ParseInt32(args[2], &exit_code) || (args.size() == 4 && !wait_end))
    return Fail("job-exit-without-finish: bad arguments");
  PutInt("start", api.StartDownloadW(args[0].c_str(), args[1].c_str(), 0, 1));
  if (wait_end && !WaitJobEnd(api)) return AbandonJob(api);
  PutInt("status", api.GetDownloadStatus());
  // Flushed here so that the lines are out even if the process, with its job still unjoined, does
  // not end normally.
  std::fflush(stdout);
  return exit_code;
}

}  // namespace driver
