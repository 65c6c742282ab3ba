// Cycle host for the end-to-end tests: a host that loads ostrel.dll for
// every call, as scripting hosts that call a function by file name do. Each
// cycle loads the library, makes one call to a URL whose port refuses the
// connection, and frees the library again; all cycles run in one process,
// which must not run out of TLS slots, handles or threads.
//
//   ostrel_cycles URL OUT COUNT KIND...
//
// KIND is one of
//   load  LoadLibraryW and FreeLibrary only
//   size  GetRemoteFileSizeW(URL)
//   get   DownloadFileW(URL, OUT)
//   job   StartDownloadW(URL, OUT), FinishDownload
// and each named kind runs COUNT cycles, in the order given, after one
// warm-up cycle of every kind (which loads WinHTTP and whatever it keeps).
//
// Output, "key value" lines: for every kind KIND_cycles (cycles run),
// KIND_unexpected (calls that did not give the refused connection's result),
// KIND_ms (the time they took) and KIND_tls, KIND_handles, KIND_threads (what
// the process held after the kind's cycles minus what it held before them);
// then total_tls, total_handles and total_threads over all of them. Exit code 0
// when every cycle ran, 2 on bad usage, 1 when the library or a measure is
// unusable.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel.h"
#include "ostrel_library.h"

namespace {

constexpr int kExitUnusable = 1;
constexpr int kExitUsage = 2;
constexpr int64_t kMaxCount = 1000000;

// ---------------------------------------------------------------------------
// What the process holds

// The lowest free TLS index: it rises by one for every slot taken for good.
int64_t TlsSlotsInUse() {
  DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) return -1;
  TlsFree(index);
  return index;
}

// NtQuerySystemInformation's handle list (SystemHandleInformation), the one
// handle count that both Windows and Wine give (Wine's
// GetProcessHandleCount always reports 0).
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

struct SystemHandleEntry {
  USHORT process_id;
  USHORT creator_back_trace_index;
  UCHAR object_type_index;
  UCHAR handle_attributes;
  USHORT handle_value;
  PVOID object;
  ULONG granted_access;
};

struct SystemHandleList {
  ULONG count;
  SystemHandleEntry entries[1];
};

using QuerySystemInformation = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);

int64_t HandlesHeld() {
  static QuerySystemInformation query = nullptr;
  static std::vector<unsigned char> buffer(1 << 16);
  if (query == nullptr) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return -1;
    query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void (*)(void)>(
            GetProcAddress(ntdll, "NtQuerySystemInformation")));
    if (query == nullptr) return -1;
  }
  for (;;) {
    ULONG needed = 0;
    LONG status = query(kSystemHandleInformation, buffer.data(),
                        static_cast<ULONG>(buffer.size()), &needed);
    if (status == kStatusInfoLengthMismatch) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return -1;
    const auto *list =
        reinterpret_cast<const SystemHandleList *>(buffer.data());
    // The list names processes by the low 16 bits of their id.
    const USHORT self = static_cast<USHORT>(GetCurrentProcessId());
    int64_t held = 0;
    for (ULONG i = 0; i < list->count; ++i)
      if (list->entries[i].process_id == self) ++held;
    return held;
  }
}

int64_t ThreadsRunning() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  int64_t threads = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++threads;
  }
  CloseHandle(snapshot);
  return threads;
}

struct Holdings {
  int64_t tls;
  int64_t handles;
  int64_t threads;

  bool Valid() const { return tls >= 0 && handles >= 0 && threads >= 0; }
};

Holdings Measure() {
  return {TlsSlotsInUse(), HandlesHeld(), ThreadsRunning()};
}

void PutGrowth(const std::string &prefix, const Holdings &before,
               const Holdings &after) {
  std::printf("%s_tls %" PRId64 "\n", prefix.c_str(), after.tls - before.tls);
  std::printf("%s_handles %" PRId64 "\n", prefix.c_str(),
              after.handles - before.handles);
  std::printf("%s_threads %" PRId64 "\n", prefix.c_str(),
              after.threads - before.threads);
}

// ---------------------------------------------------------------------------
// One cycle

enum class Kind { Load, Size, Get, Job };

struct KindName {
  Kind kind;
  const wchar_t *wide;
  const char *name;
};

constexpr KindName kKinds[] = {{Kind::Load, L"load", "load"},
                               {Kind::Size, L"size", "size"},
                               {Kind::Get, L"get", "get"},
                               {Kind::Job, L"job", "job"}};

const KindName *FindKind(const std::wstring &text) {
  for (const KindName &kind : kKinds)
    if (text == kind.wide) return &kind;
  return nullptr;
}

struct Target {
  std::wstring library;
  std::wstring url;
  std::wstring out;
};

// True when the call gave what a refused connection gives.
bool Call(Kind kind, const ostrel_library::Api &api, const Target &target) {
  switch (kind) {
    case Kind::Load:
      return true;
    case Kind::Size: {
      uint64_t size = 0;
      return api.GetRemoteFileSizeW(target.url.c_str(), &size) ==
             ResultProbeFailed;
    }
    case Kind::Get:
      return api.DownloadFileW(target.url.c_str(), target.out.c_str(), 1, 1,
                               nullptr, nullptr) == ResultProbeFailed;
    case Kind::Job: {
      const int32_t start =
          api.StartDownloadW(target.url.c_str(), target.out.c_str(), 1, 1);
      api.FinishDownload();
      return start == ResultOk && api.GetDownloadStatus() == -ResultProbeFailed;
    }
  }
  return false;
}

// Load, call, free. False when the library cannot be loaded at all.
bool Cycle(Kind kind, const Target &target, bool *expected) {
  ostrel_library::Api api{};
  HMODULE module = ostrel_library::Load(target.library, &api);
  if (module == nullptr) return false;
  *expected = Call(kind, api, target);
  FreeLibrary(module);
  return true;
}

bool ParseCount(const wchar_t *text, int64_t *count) {
  wchar_t *end = nullptr;
  long long parsed = std::wcstoll(text, &end, 10);
  if (end == text || *end != L'\0' || parsed < 1 || parsed > kMaxCount)
    return false;
  *count = parsed;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: ostrel_cycles URL OUT COUNT KIND...\n"
               "KIND: load, size, get or job; URL must refuse connections\n");
  return kExitUsage;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  int64_t count = 0;
  if (argc < 5 || !ParseCount(argv[3], &count)) return Usage();
  std::vector<const KindName *> kinds;
  for (int i = 4; i < argc; ++i) {
    const KindName *kind = FindKind(argv[i]);
    if (kind == nullptr) return Usage();
    kinds.push_back(kind);
  }
  const Target target{ostrel_library::LibraryPath(), argv[1], argv[2]};

  bool expected = false;
  for (const KindName &kind : kKinds) {
    if (!Cycle(kind.kind, target, &expected)) return kExitUnusable;
  }
  const Holdings start = Measure();
  if (!start.Valid()) {
    std::fprintf(stderr, "ostrel_cycles: cannot measure the process\n");
    return kExitUnusable;
  }

  Holdings before = start;
  for (const KindName *kind : kinds) {
    int64_t unexpected = 0;
    const ULONGLONG started = GetTickCount64();
    for (int64_t i = 0; i < count; ++i) {
      if (!Cycle(kind->kind, target, &expected)) {
        std::fprintf(stderr, "ostrel_cycles: %s cycle %" PRId64 " failed\n",
                     kind->name, i + 1);
        return kExitUnusable;
      }
      if (!expected) ++unexpected;
    }
    const Holdings after = Measure();
    std::printf("%s_cycles %" PRId64 "\n", kind->name, count);
    std::printf("%s_unexpected %" PRId64 "\n", kind->name, unexpected);
    std::printf("%s_ms %" PRIu64 "\n", kind->name,
                static_cast<uint64_t>(GetTickCount64() - started));
    PutGrowth(kind->name, before, after);
    before = after;
  }
  PutGrowth("total", start, before);
  return 0;
}
