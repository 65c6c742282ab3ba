// Scenarios: blocking downloads, DownloadFileW with an instrumented callback.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "driver_callback.h"
#include "driver_shim.h"
#include "driver_sync.h"
#include "scenarios.h"

namespace driver {
namespace {

struct GetOptions {
  int64_t cancel_after_ms = -1;
  bool timer_from_first_callback = false;
  bool no_callback = false;
  bool preset_cancel = false;
  bool misaligned_stack = false;
  std::wstring log_path;
};

// Parses the options after the four positional arguments of "get".
bool ParseGetOptions(const Args &args, GetOptions *options,
                     CallbackState *state) {
  // The first four arguments belong to ScenarioGet. Flags without a value are tested before
  // has_value, so they may stand last; a flag that needs a value is refused there instead of
  // reading past the end.
  for (size_t i = 4; i < args.size(); ++i) {
    const std::wstring &flag = args[i];
    bool has_value = i + 1 < args.size();
    int64_t delay = 0;
    if (flag == L"--no-callback") {
      options->no_callback = true;
    } else if (flag == L"--preset-cancel") {
      options->preset_cancel = true;
    } else if (flag == L"--misaligned-stack") {
      options->misaligned_stack = true;
    } else if (flag == L"--timer-from-first-callback") {
      options->timer_from_first_callback = true;
    } else if (!has_value) {
      return false;
    } else if (flag == L"--cancel-at-bytes") {
      // The parse result doubles as the switch, so a threshold of 0 bytes still counts as enabled.
      // The ++i consumes the value, which keeps the loop from taking it for a flag.
      state->cancel_enabled = ParseUint64(args[++i], &state->cancel_at_bytes);
      if (!state->cancel_enabled) return false;
    } else if (flag == L"--callback-result") {
      if (!ParseInt32(args[++i], &state->cancel_result)) return false;
    } else if (flag == L"--cancel-after-ms") {
      if (!ParseInt64(args[++i], &options->cancel_after_ms)) return false;
    } else if (flag == L"--callback-delay-ms") {
      // The range check comes before the narrowing to DWORD: 60000 is accepted, 60001 and -1 are
      // refused.
      if (!ParseInt64(args[++i], &delay) || delay < 0 || delay > 60000)
        return false;
      state->delay_ms = static_cast<DWORD>(delay);
    } else if (flag == L"--log-progress") {
      options->log_path = args[++i];
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Reads args[0] to args[3] without checking the count, so the caller must have supplied at least
// four. The download's result goes to the output and does not affect the exit code.
int ScenarioGet(Library &lib, const Args &args) {
  int32_t threads = 0;
  int32_t attempts = 0;
  GetOptions options;
  auto state = std::make_unique<CallbackState>();
  if (!ParseInt32(args[2], &threads) || !ParseInt32(args[3], &attempts) ||
      !ParseGetOptions(args, &options, state.get()))
    return Fail("get: bad arguments");
  std::unique_ptr<ProgressLog> log;
  if (!options.log_path.empty()) {
    log = std::make_unique<ProgressLog>(1 << 18);
    // The state only borrows the log; the unique_ptr above keeps it alive past the download and
    // the final WriteTo.
    state->log = log.get();
  }
  state->caller_thread = GetCurrentThreadId();
  // This cancel comes before DownloadFileW is entered, so the printed result shows whether an
  // earlier cancel carries over into a new call.
  if (options.preset_cancel) lib.api.CancelDownload();

  ProgressCallback callback = options.no_callback ? nullptr : RecordProgress;
  MisalignedCall shim{};
  Clock::time_point start = Clock::now();
  // The timer has to exist before the download, because DownloadFileW blocks this thread until it
  // ends.
  CancelTimer timer(
      lib.api, options.cancel_after_ms,
      options.timer_from_first_callback ? &state->first_call : nullptr);
  int32_t result = 0;
  if (options.misaligned_stack) {
    shim = CallMisaligned(lib.api.DownloadFileW, args[0].c_str(),
                          args[1].c_str(), threads, attempts, callback,
                          static_cast<void *>(state.get()));
    result = static_cast<int32_t>(shim.result);
  } else {
    result = lib.api.DownloadFileW(args[0].c_str(), args[1].c_str(), threads,
                                   attempts, callback, state.get());
  }
  // Both times are taken before the timer is stopped, so that waiting for the timer is not counted
  // as download time.
  Clock::time_point returned = Clock::now();
  int64_t elapsed = MsSince(start);
  timer.Stop();

  PutInt("result", result);
  PutInt("elapsed_ms", elapsed);
  if (options.misaligned_stack) PutMisalignedCall(shim);
  PutCallbackState(*state, "");
  PutInt("timer_fired", timer.Fired());
  // FiredAt is read only when the timer did fire. A cancel at 500 ms with a return at 530 ms
  // prints 30.
  if (timer.Fired())
    PutInt("cancel_to_return_ms",
           std::chrono::duration_cast<std::chrono::milliseconds>(
               returned - timer.FiredAt())
               .count());
  if (log == nullptr) return 0;
  PutU64("log_entries", log->Stored());
  PutU64("log_dropped", log->Dropped());
  return log->WriteTo(options.log_path) ? 0 : Fail("cannot write the log");
}

int ScenarioGetNull(Library &lib, const Args &args) {
  PutInt("result", lib.api.DownloadFileW(OrNull(args[0]), OrNull(args[1]), 1, 1,
                                         nullptr, nullptr));
  return 0;
}

// Runs two downloads at once in one process, of which only the first is told to cancel itself. The
// two results show whether that cancel stays with its own call or reaches the other one.
int ScenarioTwoGets(Library &lib, const Args &args) {
  int32_t threads = 0;
  int32_t attempts = 0;
  auto first = std::make_unique<CallbackState>();
  auto second = std::make_unique<CallbackState>();
  // The count is tested first, and the short circuit then protects the reads of args[4] to
  // args[7].
  if (args.size() != 8 || !ParseInt32(args[4], &threads) ||
      !ParseInt32(args[5], &attempts) ||
      args[6] != L"--cancel-first-at-bytes" ||
      !ParseUint64(args[7], &first->cancel_at_bytes))
    return Fail("two-gets: bad arguments");
  // Both fields are set before the threads start, so the callbacks need no lock to see them. The
  // second state must outlive the first download, which holds for both as they are freed after the
  // joins.
  first->cancel_enabled = true;
  first->peer = second.get();

  const Api &api = lib.api;
  // Each thread writes its own element, and the values are read after both joins, so plain
  // integers are enough.
  int32_t results[2] = {-1, -1};
  auto run = [&](int index, CallbackState *state) {
    state->caller_thread = GetCurrentThreadId();
    // Index 0 takes args[0] and args[1], index 1 takes args[2] and args[3].
    results[index] =
        api.DownloadFileW(args[2 * index].c_str(), args[2 * index + 1].c_str(),
                          threads, attempts, RecordProgress, state);
  };
  Clock::time_point start = Clock::now();
  std::thread one(run, 0, first.get());
  std::thread two(run, 1, second.get());
  one.join();
  two.join();

  PutInt("result1", results[0]);
  PutInt("result2", results[1]);
  PutInt("elapsed_ms", MsSince(start));
  PutCallbackState(*first, "1");
  PutCallbackState(*second, "2");
  PutU64("peer_calls_at_cancel", first->peer_calls_at_cancel);
  return 0;
}

namespace {

// The witness is a DownloadFileW whose first callback blocks while the
// actions run, so its result shows whether they left the cancel flag set.
bool RunFlagAction(const Api &api, const std::wstring &action,
                   const std::wstring &url, const std::wstring &out) {
  uint64_t size = 0;
  int64_t result = 0;
  // The job gets an output name of its own, so that it does not collide with the file the witness
  // is writing at the same time.
  std::wstring job_out = out + L".flagjob";
  if (action == L"cancel") {
    api.CancelDownload();
  } else if (action == L"get-null") {
    result = api.DownloadFileW(nullptr, out.c_str(), 1, 1, nullptr, nullptr);
  } else if (action == L"start-null") {
    result = api.StartDownloadW(nullptr, out.c_str(), 1, 1);
  } else if (action == L"start-empty") {
    result = api.StartDownloadW(L"", L"", 1, 1);
  } else if (action == L"start-bad-scheme") {
    // A job that ends at once without touching the network.
    result = api.StartDownloadW(L"ftp://127.0.0.1/none", job_out.c_str(), 1, 1);
  } else if (action == L"wait-job") {
    // Its DownloadFileW clears the flag as it begins: wait until that has
    // happened before a cancel that is meant to stick.
    result = WaitJobEnd(api) ? api.GetDownloadStatus() : JobPending;
  } else if (action == L"finish") {
    api.FinishDownload();
  } else if (action == L"size") {
    result = api.GetRemoteFileSizeW(url.c_str(), &size);
  } else if (action == L"status") {
    result = api.GetDownloadStatus();
  } else {
    // An unknown action ends the loop in ScenarioFlagWitness and makes the whole scenario fail.
    return false;
  }
  std::printf("action %ls %" PRId64 "\n", action.c_str(), result);
  return true;
}

// A handshake in two steps: the download thread sets entered, the main thread runs its actions and
// then sets release.
struct Witness {
  Latch entered;
  Latch release;
  std::atomic<uint64_t> calls{0};
};

int32_t OSTREL_CALL WitnessProgress(uint64_t, uint64_t, void *context) {
  auto *witness = static_cast<Witness *>(context);
  // fetch_add returns the count before the call, so only the first callback blocks and later ones
  // pass straight through. The wait is bounded, so a main thread that is stuck cannot hold the
  // download for ever.
  if (witness->calls.fetch_add(1) == 0) {
    witness->entered.Set();
    witness->release.Wait(kWaitLimitMs);
  }
  return 0;
}

}  // namespace

int ScenarioFlagWitness(Library &lib, const Args &args) {
  const Api &api = lib.api;
  Witness witness;
  int32_t witness_result = -1;
  std::thread thread([&] {
    witness_result = api.DownloadFileW(args[0].c_str(), args[1].c_str(), 1, 1,
                                       WitnessProgress, &witness);
    witness.entered.Set();  // Also when it ended without any callback.
  });
  witness.entered.Wait(kWaitLimitMs);
  // entered is also set when the download ends without a callback; the count tells the two cases
  // apart. With no callback there is nothing held open, and no action is run.
  bool ok = witness.calls > 0;
  for (size_t i = 2; ok && i < args.size(); ++i)
    ok = RunFlagAction(api, args[i], args[0], args[1]);
  // Done on failure as well: the thread uses locals by reference, and destroying a std::thread
  // that was not joined terminates the process.
  witness.release.Set();
  thread.join();
  api.FinishDownload();  // In case an action started a job.
  if (!ok) return Fail("flag-witness: no callback, or unknown action");
  PutInt("witness_result", witness_result);
  PutU64("witness_callbacks", witness.calls);
  return 0;
}

}  // namespace driver
