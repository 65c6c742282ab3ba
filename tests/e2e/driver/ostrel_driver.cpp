// Scenario driver for the end-to-end tests: runs one scenario against
// ostrel.dll and prints "key value" lines on stdout for the tests to parse.
//
//   ostrel_driver SCENARIO ARGS...      (ostrel_driver help lists them)
//
// The library is ostrel.dll next to this program, or the full path in
// OSTREL_DLL. Exit code 0 whenever the scenario ran, whatever the library
// returned; nonzero with a message on stderr when something unexpected
// happened (bad usage, library not loadable, a bounded wait ran out).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ostrel.h"
#include "ostrel_library.h"

// ---------------------------------------------------------------------------
// Calls on a misaligned stack
//
// GCC's i686 code assumes esp = 0 mod 16 at every call, but a 32-bit host
// built with MSVC keeps only 4-byte alignment. The shim enters a stdcall
// function with esp = 4 mod 16 (so also 4 mod 8) at the call instruction:
// an 8-byte variable in the callee's frame that the compiler placed on an
// 8-byte boundary lands 4 bytes off it, unless the callee realigns.

struct MisalignedCall {
  uint32_t function;        // a stdcall function of count 4-byte arguments
  const uint32_t *args;     // first to last
  uint32_t count;           // number of 4-byte arguments
  uint32_t result;          // eax after the call
  uint32_t esp_at_call;     // esp at the call instruction
  int32_t stack_imbalance;  // esp after the return minus where it belongs
};

// The shim reads and writes these offsets.
static_assert(sizeof(void *) == 4, "the shim is i686 code");
static_assert(offsetof(MisalignedCall, function) == 0 &&
                  offsetof(MisalignedCall, args) == 4 &&
                  offsetof(MisalignedCall, count) == 8 &&
                  offsetof(MisalignedCall, result) == 12 &&
                  offsetof(MisalignedCall, esp_at_call) == 16 &&
                  offsetof(MisalignedCall, stack_imbalance) == 20,
              "MisalignedCall layout as the shim sees it");

extern "C" void CallOnMisalignedStack(MisalignedCall *call);  // cdecl

// esi holds the MisalignedCall and ebx the esp of the call across the
// callee, which must preserve both (as it must ebp and edi).
asm(R"(
    .text
    .globl _CallOnMisalignedStack
_CallOnMisalignedStack:
    push %ebp
    mov %esp, %ebp
    push %ebx
    push %esi
    push %edi
    mov 8(%ebp), %esi
    mov 8(%esi), %ecx
    lea (,%ecx,4), %edx
    mov %esp, %ebx
    sub %edx, %ebx
    and $-16, %ebx
    sub $12, %ebx            # room for the arguments, and esp = 4 mod 16
    mov %ebx, %esp
    mov 4(%esi), %edi
    xor %eax, %eax
1:  cmp %ecx, %eax           # the arguments, first at the lowest address
    jae 2f
    mov (%edi,%eax,4), %edx
    mov %edx, (%esp,%eax,4)
    inc %eax
    jmp 1b
2:  mov %ebx, 16(%esi)
    call *(%esi)
    mov %eax, 12(%esi)
    mov 8(%esi), %ecx
    lea (%ebx,%ecx,4), %edx  # a stdcall callee removes its arguments
    mov %esp, %eax
    sub %edx, %eax
    mov %eax, 20(%esi)
    lea -12(%ebp), %esp
    pop %edi
    pop %esi
    pop %ebx
    pop %ebp
    ret
)");

namespace {

using Args = std::vector<std::wstring>;
using Clock = std::chrono::steady_clock;

constexpr int kExitUnexpected = 1;
constexpr int kExitUsage = 2;
// Upper bound of every wait for a job or a callback; tests time out sooner.
constexpr int kWaitLimitMs = 120000;

// ---------------------------------------------------------------------------
// Loading

using ostrel_library::Api;

struct ExportInfo {
  const char *name;
  WORD ordinal;
};

constexpr std::array<ExportInfo, 7> kExports = {{{"CancelDownload", 1},
                                                 {"DownloadFileW", 2},
                                                 {"FinishDownload", 3},
                                                 {"GetDownloadProgress", 4},
                                                 {"GetDownloadStatus", 5},
                                                 {"GetRemoteFileSizeW", 6},
                                                 {"StartDownloadW", 7}}};

struct Library {
  std::wstring path;
  HMODULE module = nullptr;
  Api api{};
};

bool OpenLibrary(Library *lib, bool resolve) {
  lib->path = ostrel_library::LibraryPath();
  lib->module = ostrel_library::Load(lib->path, resolve ? &lib->api : nullptr);
  return lib->module != nullptr;
}

// Returns whether the module is really gone from the process afterwards.
bool CloseLibrary(Library *lib) {
  FreeLibrary(lib->module);
  lib->module = nullptr;
  lib->api = Api{};
  return GetModuleHandleW(lib->path.c_str()) == nullptr;
}

// ---------------------------------------------------------------------------
// Output and argument helpers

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
  errno = 0;
  long long parsed = std::wcstoll(text.c_str(), &end, 10);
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
  if (text.empty() || text[0] == L'-' || *end != L'\0' || errno == ERANGE)
    return false;
  *value = parsed;
  return true;
}

// "-" stands for a null string pointer.
const wchar_t *OrNull(const std::wstring &text) {
  return text == L"-" ? nullptr : text.c_str();
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               start)
      .count();
}

struct Progress {
  uint64_t downloaded = 0;
  uint64_t total = 0;
};

Progress ReadProgress(const Api &api) {
  Progress p;
  api.GetDownloadProgress(&p.downloaded, &p.total);
  return p;
}

void PutJobState(const Api &api, const char *status_key,
                 const char *progress_key) {
  PutInt(status_key, api.GetDownloadStatus());
  Progress p = ReadProgress(api);
  PutPair(progress_key, p.downloaded, p.total);
}

// Polls until the job has left JobPending; false when the wait limit ran out.
bool WaitJobEnd(const Api &api) {
  Clock::time_point start = Clock::now();
  while (api.GetDownloadStatus() == JobPending) {
    if (MsSince(start) > kWaitLimitMs) return false;
    Sleep(5);
  }
  return true;
}

// Gives up on a job that did not end in time, so that the process can exit.
int AbandonJob(const Api &api) {
  api.CancelDownload();
  api.FinishDownload();
  return Fail("the job did not end within the wait limit");
}

bool FileExists(const wchar_t *path) {
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// ---------------------------------------------------------------------------
// Calls through the misaligned-stack shim

template <typename T>
uint32_t Word(T value) {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  else
    return static_cast<uint32_t>(value);
}

template <typename Function, typename... Params>
MisalignedCall CallMisaligned(Function function, Params... params) {
  const uint32_t words[] = {Word(params)...};
  MisalignedCall call{Word(function), words, sizeof...(params), 0, 0, 0};
  CallOnMisalignedStack(&call);
  return call;
}

void PutMisalignedCall(const MisalignedCall &call) {
  constexpr uint32_t kStackAlignment = 16;
  PutInt("call_esp_mod16", call.esp_at_call % kStackAlignment);
  PutInt("stack_imbalance", call.stack_imbalance);
}

// ---------------------------------------------------------------------------
// Synchronisation helpers

// One-shot signal with a bounded wait.
class Latch {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Calls CancelDownload from a thread of its own after a delay, counted
// from its start or from when `from` is set, unless stopped first.
class CancelTimer {
 public:
  CancelTimer(const Api &api, int64_t delay_ms, Latch *from = nullptr) {
    if (delay_ms < 0) return;
    thread_ = std::thread([this, &api, delay_ms, from] {
      if (from != nullptr && !from->Wait(kWaitLimitMs)) return;
      int wait_ms = static_cast<int>(std::min<int64_t>(delay_ms, INT32_MAX));
      if (stop_.Wait(wait_ms)) return;
      api.CancelDownload();
      fired_at_ = Clock::now();
      fired_ = true;
    });
  }
  // Only after Stop().
  Clock::time_point FiredAt() const { return fired_at_; }
  ~CancelTimer() { Stop(); }
  void Stop() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
  }
  bool Fired() const { return fired_; }

 private:
  Latch stop_;
  std::atomic<bool> fired_{false};
  Clock::time_point fired_at_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Progress callback instrumentation

// Set of distinct thread ids, filled lock-free from inside callbacks.
class ThreadSet {
 public:
  void Add(DWORD id) {
    for (auto &slot : slots_) {
      DWORD seen = 0;
      if (slot.compare_exchange_strong(seen, id) || seen == id) return;
    }
    overflow_ = true;
  }
  int Count() const {
    int count = 0;
    for (const auto &slot : slots_) count += slot.load() != 0;
    return count;
  }
  bool Overflow() const { return overflow_; }

 private:
  std::array<std::atomic<DWORD>, 128> slots_{};  // Thread ids are never 0.
  std::atomic<bool> overflow_{false};
};

// Every callback's arguments, kept in memory during the transfer and written
// out afterwards, so that logging does not slow the transfer down.
class ProgressLog {
 public:
  explicit ProgressLog(size_t capacity) : entries_(capacity) {}
  void Append(uint64_t downloaded, uint64_t total, DWORD thread) {
    size_t index = next_.fetch_add(1);
    if (index < entries_.size()) entries_[index] = {downloaded, total, thread};
  }
  // Only after the download call has returned.
  bool WriteTo(const std::wstring &path) const {
    FILE *file = _wfopen(path.c_str(), L"wb");
    if (file == nullptr) return false;
    for (size_t i = 0; i < Stored(); ++i)
      std::fprintf(file, "%" PRIu64 ",%" PRIu64 ",%lu\n",
                   entries_[i].downloaded, entries_[i].total,
                   entries_[i].thread);
    return std::fclose(file) == 0;
  }
  size_t Stored() const { return std::min(next_.load(), entries_.size()); }
  size_t Dropped() const { return next_.load() - Stored(); }

 private:
  struct Entry {
    uint64_t downloaded;
    uint64_t total;
    DWORD thread;
  };
  std::vector<Entry> entries_;
  std::atomic<size_t> next_{0};
};

// What one download call's callback saw, and how it answers.
struct CallbackState {
  // Set before the download call, only read by the callback.
  DWORD caller_thread = 0;
  bool cancel_enabled = false;
  uint64_t cancel_at_bytes = 0;
  int32_t cancel_result = 1;
  DWORD delay_ms = 0;
  ProgressLog *log = nullptr;
  // Cancel only once this other call's callback has run (two-gets).
  const CallbackState *peer = nullptr;

  std::atomic<uint64_t> calls{0};
  Latch first_call;
  std::atomic<uint64_t> max_downloaded{0};
  std::atomic<uint64_t> last_total{0};
  std::atomic<uint64_t> cancelled_at{0};
  std::atomic<uint64_t> peer_calls_at_cancel{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<bool> caller_called{false};
  std::atomic<bool> cancelled{false};
  ThreadSet threads;
};

void RaiseTo(std::atomic<uint64_t> *value, uint64_t candidate) {
  uint64_t seen = value->load();
  while (seen < candidate && !value->compare_exchange_weak(seen, candidate)) {
  }
}

// Once triggered, every further call keeps answering the cancel result.
int32_t CallbackAnswer(CallbackState *state, uint64_t downloaded) {
  if (state->cancelled) return state->cancel_result;
  if (!state->cancel_enabled || downloaded < state->cancel_at_bytes) return 0;
  if (state->peer != nullptr && state->peer->calls == 0) return 0;
  state->cancelled_at = downloaded;
  if (state->peer != nullptr)
    state->peer_calls_at_cancel = state->peer->calls.load();
  state->cancelled = true;
  return state->cancel_result;
}

int32_t OSTREL_CALL RecordProgress(uint64_t downloaded, uint64_t total,
                                   void *context) {
  auto *state = static_cast<CallbackState *>(context);
  if (state->inside.fetch_add(1) != 0) state->overlap = true;
  DWORD thread = GetCurrentThreadId();
  if (thread == state->caller_thread) state->caller_called = true;
  state->threads.Add(thread);
  if (state->calls.fetch_add(1) == 0) state->first_call.Set();
  RaiseTo(&state->max_downloaded, downloaded);
  state->last_total = total;
  if (state->log != nullptr) state->log->Append(downloaded, total, thread);
  if (state->delay_ms != 0) Sleep(state->delay_ms);
  int32_t answer = CallbackAnswer(state, downloaded);
  state->inside.fetch_sub(1);
  return answer;
}

void PutCallbackState(const CallbackState &state, const char *suffix) {
  auto key = [suffix](const char *name) { return std::string(name) + suffix; };
  PutU64(key("callbacks").c_str(), state.calls);
  PutU64(key("max_downloaded").c_str(), state.max_downloaded);
  PutU64(key("total").c_str(), state.last_total);
  PutInt(key("callback_threads").c_str(), state.threads.Count());
  PutInt(key("callback_threads_overflow").c_str(), state.threads.Overflow());
  PutInt(key("caller_thread_called").c_str(), state.caller_called);
  PutInt(key("overlap").c_str(), state.overlap);
  PutInt(key("cancel_triggered").c_str(), state.cancelled);
  PutU64(key("cancelled_at").c_str(), state.cancelled_at);
}

// ---------------------------------------------------------------------------
// Scenarios: exports and size

std::string Hex(const void *address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08" PRIxPTR,
                reinterpret_cast<uintptr_t>(address));
  return text;
}

const IMAGE_DATA_DIRECTORY &ExportRange(HMODULE module) {
  auto *base = reinterpret_cast<const unsigned char *>(module);
  auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  return nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
}

// The export table as the loaded image holds it: module name, ordinal base,
// every named export with its ordinal, and forwarders (RVA inside the table).
void PutExportTable(HMODULE module) {
  const IMAGE_DATA_DIRECTORY &range = ExportRange(module);
  if (range.VirtualAddress == 0) return Put("table", "none");
  auto *base = reinterpret_cast<const unsigned char *>(module);
  auto *dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(
      base + range.VirtualAddress);
  auto *functions =
      reinterpret_cast<const DWORD *>(base + dir->AddressOfFunctions);
  auto *names = reinterpret_cast<const DWORD *>(base + dir->AddressOfNames);
  auto *ordinals =
      reinterpret_cast<const WORD *>(base + dir->AddressOfNameOrdinals);
  Put("table_dll_name", reinterpret_cast<const char *>(base + dir->Name));
  PutU64("table_ordinal_base", dir->Base);
  PutU64("table_functions", dir->NumberOfFunctions);
  PutU64("table_names", dir->NumberOfNames);
  for (DWORD i = 0; i < dir->NumberOfNames; ++i) {
    DWORD rva = functions[ordinals[i]];
    bool forwarded =
        rva >= range.VirtualAddress && rva < range.VirtualAddress + range.Size;
    std::printf("table_export %lu %s %s\n", dir->Base + ordinals[i],
                reinterpret_cast<const char *>(base + names[i]),
                forwarded ? "forwarded" : "local");
  }
}

int ScenarioExports(Library &lib, const Args &) {
  for (const ExportInfo &e : kExports) {
    FARPROC by_name = GetProcAddress(lib.module, e.name);
    FARPROC by_ordinal =
        GetProcAddress(lib.module, MAKEINTRESOURCEA(e.ordinal));
    const char *verdict = by_name == nullptr || by_ordinal == nullptr
                              ? "missing"
                          : by_name == by_ordinal ? "match"
                                                  : "mismatch";
    std::printf("export %s %u %s\n", e.name, e.ordinal, verdict);
    std::printf("address %s %s %s\n", e.name,
                Hex(reinterpret_cast<void *>(by_name)).c_str(),
                Hex(reinterpret_cast<void *>(by_ordinal)).c_str());
  }
  for (int ordinal : {0, 8}) {
    bool found =
        GetProcAddress(lib.module, MAKEINTRESOURCEA(ordinal)) != nullptr;
    std::printf("ordinal %d %s\n", ordinal, found ? "present" : "missing");
  }
  PutExportTable(lib.module);
  return 0;
}

constexpr uint64_t kSizeSentinel = 0xDEADBEEFCAFEF00DULL;

void PutSizeResult(int32_t result, uint64_t size) {
  PutInt("result", result);
  PutU64("size", size);
  PutInt("size_untouched", size == kSizeSentinel);
}

int ScenarioSize(Library &lib, const Args &args) {
  uint64_t size = 0;
  int32_t result = lib.api.GetRemoteFileSizeW(args[0].c_str(), &size);
  PutInt("result", result);
  PutU64("size", size);
  return 0;
}

int ScenarioSizeSentinel(Library &lib, const Args &args) {
  uint64_t size = kSizeSentinel;
  int32_t result = lib.api.GetRemoteFileSizeW(args[0].c_str(), &size);
  PutSizeResult(result, size);
  return 0;
}

int ScenarioSizeNullUrl(Library &lib, const Args &) {
  uint64_t size = kSizeSentinel;
  int32_t result = lib.api.GetRemoteFileSizeW(nullptr, &size);
  PutSizeResult(result, size);
  return 0;
}

int ScenarioSizeNullSize(Library &lib, const Args &args) {
  PutInt("result", lib.api.GetRemoteFileSizeW(args[0].c_str(), nullptr));
  return 0;
}

// ---------------------------------------------------------------------------
// Scenarios: blocking downloads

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
      state->cancel_enabled = ParseUint64(args[++i], &state->cancel_at_bytes);
      if (!state->cancel_enabled) return false;
    } else if (flag == L"--callback-result") {
      if (!ParseInt32(args[++i], &state->cancel_result)) return false;
    } else if (flag == L"--cancel-after-ms") {
      if (!ParseInt64(args[++i], &options->cancel_after_ms)) return false;
    } else if (flag == L"--callback-delay-ms") {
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
    state->log = log.get();
  }
  state->caller_thread = GetCurrentThreadId();
  if (options.preset_cancel) lib.api.CancelDownload();

  ProgressCallback callback = options.no_callback ? nullptr : RecordProgress;
  MisalignedCall shim{};
  Clock::time_point start = Clock::now();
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
  Clock::time_point returned = Clock::now();
  int64_t elapsed = MsSince(start);
  timer.Stop();

  PutInt("result", result);
  PutInt("elapsed_ms", elapsed);
  if (options.misaligned_stack) PutMisalignedCall(shim);
  PutCallbackState(*state, "");
  PutInt("timer_fired", timer.Fired());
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

int ScenarioTwoGets(Library &lib, const Args &args) {
  int32_t threads = 0;
  int32_t attempts = 0;
  auto first = std::make_unique<CallbackState>();
  auto second = std::make_unique<CallbackState>();
  if (args.size() != 8 || !ParseInt32(args[4], &threads) ||
      !ParseInt32(args[5], &attempts) ||
      args[6] != L"--cancel-first-at-bytes" ||
      !ParseUint64(args[7], &first->cancel_at_bytes))
    return Fail("two-gets: bad arguments");
  first->cancel_enabled = true;
  first->peer = second.get();

  const Api &api = lib.api;
  int32_t results[2] = {-1, -1};
  auto run = [&](int index, CallbackState *state) {
    state->caller_thread = GetCurrentThreadId();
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

// The witness is a DownloadFileW whose first callback blocks while the
// actions run, so its result shows whether they left the cancel flag set.
bool RunFlagAction(const Api &api, const std::wstring &action,
                   const std::wstring &url, const std::wstring &out) {
  uint64_t size = 0;
  int64_t result = 0;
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
    return false;
  }
  std::printf("action %ls %" PRId64 "\n", action.c_str(), result);
  return true;
}

struct Witness {
  Latch entered;
  Latch release;
  std::atomic<uint64_t> calls{0};
};

int32_t OSTREL_CALL WitnessProgress(uint64_t, uint64_t, void *context) {
  auto *witness = static_cast<Witness *>(context);
  if (witness->calls.fetch_add(1) == 0) {
    witness->entered.Set();
    witness->release.Wait(kWaitLimitMs);
  }
  return 0;
}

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
  bool ok = witness.calls > 0;
  for (size_t i = 2; ok && i < args.size(); ++i)
    ok = RunFlagAction(api, args[i], args[0], args[1]);
  witness.release.Set();
  thread.join();
  api.FinishDownload();  // In case an action started a job.
  if (!ok) return Fail("flag-witness: no callback, or unknown action");
  PutInt("witness_result", witness_result);
  PutU64("witness_callbacks", witness.calls);
  return 0;
}

// ---------------------------------------------------------------------------
// Scenarios: background job

// Distinct statuses in the order seen, and whether the polled downloaded
// count ever went down.
struct PollTrace {
  std::vector<int32_t> statuses;
  std::set<uint64_t> totals;
  bool monotonic = true;
  uint64_t last_downloaded = 0;
  uint64_t polls = 0;

  void Add(int32_t status, const Progress &p) {
    if (statuses.empty() || statuses.back() != status)
      statuses.push_back(status);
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
    if (!cancelled && cancel_after_ms >= 0 && elapsed >= cancel_after_ms) {
      api.CancelDownload();
      cancelled = true;
    }
    Sleep(1);
  }
}

// GetDownloadProgress with one or both pointers null must serve the other.
void PutSplitProgress(const Api &api) {
  uint64_t downloaded = kSizeSentinel;
  uint64_t total = kSizeSentinel;
  api.GetDownloadProgress(nullptr, nullptr);
  api.GetDownloadProgress(&downloaded, nullptr);
  api.GetDownloadProgress(nullptr, &total);
  PutPair("progress_split", downloaded, total);
}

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

int ScenarioJob(Library &lib, const Args &args) {
  const Api &api = lib.api;
  int32_t threads = 0;
  int32_t attempts = 0;
  int64_t cancel_after_ms = -1;
  bool poll = true;
  bool misaligned_stack = false;
  bool ok = ParseInt32(args[2], &threads) && ParseInt32(args[3], &attempts);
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
  if (start != ResultOk) return 0;
  if (!poll) {
    CancelTimer timer(api, cancel_after_ms);
    return FinishTwice(api);
  }
  PollTrace trace;
  if (!PollJob(api, cancel_after_ms, &trace)) return AbandonJob(api);
  trace.Print();
  return FinishTwice(api);
}

int ScenarioJobStartBusy(Library &lib, const Args &args) {
  const Api &api = lib.api;
  PutInt("start", api.StartDownloadW(args[0].c_str(), args[1].c_str(), 0, 1));
  PutInt("start_busy_running",
         api.StartDownloadW(nullptr, args[1].c_str(), 0, 1));
  if (!WaitJobEnd(api)) return AbandonJob(api);
  PutJobState(api, "status_ended", "progress_ended");
  PutInt("start_busy_ended",
         api.StartDownloadW(nullptr, args[1].c_str(), 0, 1));
  PutInt("start_busy_ended_valid",
         api.StartDownloadW(args[0].c_str(), args[1].c_str(), 0, 1));
  PutJobState(api, "status_after_busy", "progress_after_busy");
  api.FinishDownload();
  PutJobState(api, "status_finished", "progress_finished");
  PutInt("start_null_idle", api.StartDownloadW(nullptr, args[1].c_str(), 0, 1));
  return 0;
}

// Runs one job to its end and joins it; false on the wait limit.
bool RunJobToEnd(const Api &api, const wchar_t *url, const wchar_t *out,
                 int32_t *start) {
  *start = api.StartDownloadW(url, out, 0, 3);
  if (*start != ResultOk) return true;
  bool ended = WaitJobEnd(api);
  if (!ended) api.CancelDownload();
  api.FinishDownload();
  return ended;
}

int ScenarioJobEmptyArgs(Library &lib, const Args &args) {
  const Api &api = lib.api;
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
  std::wmemset(out.get(), L'#', args[1].size());
  url.reset();
  out.reset();
  PutInt("start", start);
  if (start != ResultOk) return 0;
  if (!WaitJobEnd(api)) return AbandonJob(api);
  api.FinishDownload();
  PutJobState(api, "status", "progress");
  return 0;
}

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
  PutInt("job1_pending_before_start2", api.GetDownloadStatus() == JobPending);
  int32_t start2 = api.StartDownloadW(args[0].c_str(), args[1].c_str(), 0, 3);
  int64_t start2_returned_ms = MsSince(t0);
  finisher.join();
  PutInt("start2", start2);
  PutInt("finish_before_start2_returned",
         finish_returned_ms.load() <= start2_returned_ms);
  if (start2 != ResultOk) return 0;
  if (!WaitJobEnd(api)) return AbandonJob(api);
  api.FinishDownload();
  PutJobState(api, "status2", "progress2");
  return 0;
}

void AppendInt(std::string *list, int64_t value) {
  if (!list->empty()) *list += ',';
  *list += std::to_string(value);
}

constexpr int64_t kMaxRounds = 1000;
constexpr int32_t kStartCancelThreads = 0;
constexpr int32_t kStartCancelAttempts = 3;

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

int ScenarioJobReload(Library &lib, const Args &args) {
  int32_t start = 0;
  if (!RunJobToEnd(lib.api, args[0].c_str(), args[1].c_str(), &start))
    return Fail("job-reload: the first job did not end");
  PutInt("start1", start);
  PutJobState(lib.api, "status1", "progress1");
  PutInt("unloaded", CloseLibrary(&lib));
  if (!OpenLibrary(&lib, true)) return Fail("job-reload: reload failed");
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
  std::fflush(stdout);
  return exit_code;
}

// A host that moves its current directory during a download, as a common
// file dialog does: once the download (get: DownloadFileW, job: the
// background job) has written bytes, SetCurrentDirectoryW(DIR).
int32_t OSTREL_CALL SignalFirstProgress(uint64_t, uint64_t, void *context) {
  static_cast<Latch *>(context)->Set();
  return 0;
}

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

// ---------------------------------------------------------------------------
// Scenario table

struct Scenario {
  const char *name;
  const char *usage;
  size_t min_args;
  size_t max_args;
  bool resolve;  // Needs every export by name before it runs.
  int (*run)(Library &, const Args &);
};

constexpr size_t kAny = 64;

const Scenario kScenarios[] = {
    {"exports", "", 0, 0, false, ScenarioExports},
    {"size", "URL", 1, 1, true, ScenarioSize},
    {"size-sentinel", "URL", 1, 1, true, ScenarioSizeSentinel},
    {"size-null-url", "", 0, 0, true, ScenarioSizeNullUrl},
    {"size-null-size", "URL", 1, 1, true, ScenarioSizeNullSize},
    {"get",
     "URL OUT threads attempts [--cancel-at-bytes N] [--callback-result V] "
     "[--cancel-after-ms T] [--timer-from-first-callback] "
     "[--callback-delay-ms D] [--no-callback] "
     "[--log-progress FILE] [--preset-cancel] [--misaligned-stack]",
     4, kAny, true, ScenarioGet},
    {"get-null", "URL|- OUT|-", 2, 2, true, ScenarioGetNull},
    {"two-gets",
     "URL1 OUT1 URL2 OUT2 threads attempts --cancel-first-at-bytes N", 8, 8,
     true, ScenarioTwoGets},
    {"flag-witness",
     "URL OUT ACTION... (cancel get-null start-null start-empty "
     "start-bad-scheme wait-job finish size status)",
     2, kAny, true, ScenarioFlagWitness},
    {"job",
     "URL OUT threads attempts [--cancel-after-ms T] [--finish-without-poll] "
     "[--misaligned-stack]",
     4, 8, true, ScenarioJob},
    {"job-start-busy", "URL OUT", 2, 2, true, ScenarioJobStartBusy},
    {"job-empty-args", "[URL OUT]", 0, 2, true, ScenarioJobEmptyArgs},
    {"job-overwrite-buffers", "URL OUT", 2, 2, true,
     ScenarioJobOverwriteBuffers},
    {"job-finish-concurrent", "URL OUT", 2, 2, true,
     ScenarioJobFinishConcurrent},
    {"job-hammer", "URL OUT seconds threads", 4, 4, true, ScenarioJobHammer},
    {"job-start-cancel", "URL OUT rounds", 3, 3, true, ScenarioJobStartCancel},
    {"job-and-get", "URL OUT", 2, 2, true, ScenarioJobAndGet},
    {"job-reload", "URL OUT", 2, 2, true, ScenarioJobReload},
    {"hold", "PATH seconds read|read-write", 3, 3, false, ScenarioHold},
    {"moved-cwd", "get|job URL OUT DIR threads", 5, 5, true, ScenarioMovedCwd},
    {"job-exit-without-finish", "URL OUT exitcode [--wait-end]", 3, 4, true,
     ScenarioJobExitWithoutFinish},
};

int Usage() {
  std::fprintf(stderr, "usage: ostrel_driver SCENARIO ARGS...\n");
  for (const Scenario &s : kScenarios)
    std::fprintf(stderr, "  %s %s\n", s.name, s.usage);
  return kExitUsage;
}

const Scenario *FindScenario(const std::wstring &name) {
  for (const Scenario &s : kScenarios) {
    std::wstring wide(s.name, s.name + std::strlen(s.name));
    if (wide == name) return &s;
  }
  return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  // Plain "\n" line ends for the tests, and nothing lost if a scenario
  // crashes the process.
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) return Usage();
  const Scenario *scenario = FindScenario(argv[1]);
  Args args(argv + 2, argv + argc);
  if (scenario == nullptr || args.size() < scenario->min_args ||
      args.size() > scenario->max_args)
    return Usage();
  Library lib;
  if (!OpenLibrary(&lib, scenario->resolve)) return kExitUnexpected;
  return scenario->run(lib, args);
}
