// Bare WinHTTP peer for the benchmark: the fastest a plain WinHTTP client
// gets under Wine at a given stream count, to set the DLL against.
//
//   winhttp_loop URL SIZE THREADS [PARTSDIR]
//
// THREADS threads take 16 MiB ranges of the file in order from one shared
// counter; each thread keeps one session and one connection and sends one
// ranged GET per range. Bodies are read with a 1 MiB buffer (the DLL's read
// size) and discarded, or written to PARTSDIR\part_<index> when given. No
// retries, no resume, no merge.
//
// Prints "bytes N", "requests N" and "elapsed S" on stdout; exits 0 only
// when every range came back 206 with exactly its length.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A 64-bit constant keeps index * kRangeSize in 64-bit arithmetic, so offsets past 4 GiB do not
// wrap.
constexpr std::uint64_t kRangeSize = std::uint64_t{1} << 24;
constexpr DWORD kReadBufferSize = 1 << 20;
constexpr int kMaxThreads = 64;
constexpr int kExitUsage = 2;
constexpr wchar_t kUserAgent[] = L"OstrelBenchLoop/1.0";

// Filled by CrackTarget before any stream starts and only read afterwards, so the streams need no
// lock for it.
struct Target {
  std::wstring host;
  std::wstring path;
  INTERNET_PORT port = 0;
  DWORD requestFlags = 0;
};

// One instance lives in wmain for the whole run. The plain fields are set before the threads
// start; the atomics are what the streams change while running.
struct Shared {
  Target target;
  std::uint64_t size = 0;
  std::uint64_t rangeCount = 0;
  std::wstring partsDir;
  std::atomic<std::uint64_t> nextRange{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<bool> failed{false};
};

bool CrackTarget(const wchar_t* url, Target& target) {
  wchar_t host[512] = {};
  wchar_t path[4096] = {};
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  // In: the buffer's capacity in characters. Out: the component's length, which the assign calls
  // below rely on.
  parts.dwHostNameLength = ARRAYSIZE(host);
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = ARRAYSIZE(path);
  if (!WinHttpCrackUrl(url, 0, 0, &parts)) return false;
  target.host.assign(host, parts.dwHostNameLength);
  target.path.assign(path, parts.dwUrlPathLength);
  target.port = parts.nPort;
  target.requestFlags =
      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  return true;
}

// Closes its handle on every way out of a scope, which lets FetchRange return early without
// cleanup code.
struct Handle {
  HINTERNET value = nullptr;
  ~Handle() {
    if (value != nullptr) WinHttpCloseHandle(value);
  }
};

// A failed header query leaves 0, which the caller's comparison with 206 rejects like any other
// wrong status.
DWORD StatusCode(HINTERNET request) {
  DWORD status = 0;
  DWORD length = sizeof status;
  WinHttpQueryHeaders(
      request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
      WINHTTP_HEADER_NAME_BY_INDEX, &status, &length, WINHTTP_NO_HEADER_INDEX);
  return status;
}

// One range on an open connection; true when all of its bytes arrived.
bool FetchRange(Shared& shared, HINTERNET connection, std::uint64_t index,
                unsigned char* buffer) {
  // Both ends are inclusive, as the Range header wants. For a size of 40000000, index 2 gives
  // first 33554432 and last 39999999, a short final range of 6445568 bytes.
  const std::uint64_t first = index * kRangeSize;
  const std::uint64_t last = (first + kRangeSize < shared.size)
                                 ? first + kRangeSize - 1
                                 : shared.size - 1;
  Handle request;
  request.value = WinHttpOpenRequest(
      connection, L"GET", shared.target.path.c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      shared.target.requestFlags);
  if (request.value == nullptr) return false;
  const std::wstring range = L"Range: bytes=" + std::to_wstring(first) + L"-" +
                             std::to_wstring(last) + L"\r\n";
  // A length of -1 tells WinHTTP that the header text is NUL-terminated.
  if (!WinHttpAddRequestHeaders(request.value, range.c_str(),
                                static_cast<DWORD>(-1),
                                WINHTTP_ADDREQ_FLAG_ADD) ||
      !WinHttpSendRequest(request.value, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.value, nullptr)) {
    return false;
  }
  // Counted once response headers are in and before the status check, so a refused range still
  // counts as a request.
  shared.requests.fetch_add(1);
  // A server that ignores Range answers 200 with the whole file, which must not pass for this
  // range.
  if (StatusCode(request.value) != 206) return false;

  std::FILE* part = nullptr;
  if (!shared.partsDir.empty()) {
    const std::wstring path =
        shared.partsDir + L"\\part_" + std::to_wstring(index);
    part = _wfopen(path.c_str(), L"wb");
    if (part == nullptr) return false;
  }
  std::uint64_t received = 0;
  bool ok = true;
  for (;;) {
    DWORD read = 0;
    if (!WinHttpReadData(request.value, buffer, kReadBufferSize, &read)) {
      ok = false;
      break;
    }
    if (read == 0) break;
    // Leaves the loop instead of returning, so that the file is still closed below.
    if (part != nullptr && std::fwrite(buffer, 1, read, part) != read) {
      ok = false;
      break;
    }
    received += read;
  }
  // fclose writes out what stdio still buffers, so a full disk may show only here.
  if (part != nullptr && std::fclose(part) != 0) ok = false;
  // Bytes of a failed range are added too; the total alone does not prove success.
  shared.bytes.fetch_add(received);
  return ok && received == last - first + 1;
}

// Body of one thread: buffer, session and connection are set up once and reused for every range it
// takes, until the ranges run out or some stream fails.
void RunStream(Shared& shared) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadBufferSize]);
  Handle session;
  session.value =
      WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY,
                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  // Declared after session, so it is destroyed first: the connection closes before its session.
  Handle connection;
  if (session.value != nullptr) {
    connection.value = WinHttpConnect(session.value, shared.target.host.c_str(),
                                      shared.target.port, 0);
  }
  if (connection.value == nullptr) {
    shared.failed.store(true);
    return;
  }
  // Checked only between ranges: after a failure elsewhere, a stream first finishes the range it
  // is on.
  while (!shared.failed.load()) {
    // The atomic increment hands each index to exactly one stream. The counter runs past
    // rangeCount at the end, as each stream may draw one index too many.
    const std::uint64_t index = shared.nextRange.fetch_add(1);
    if (index >= shared.rangeCount) return;
    if (!FetchRange(shared, connection.value, index, buffer.get())) {
      std::fprintf(stderr, "winhttp_loop: range %" PRIu64 " failed (%lu)\n",
                   index, GetLastError());
      shared.failed.store(true);
    }
  }
}

// True only when the number reaches the end of the text; value is overwritten either way.
bool ParseUnsigned(const wchar_t* text, std::uint64_t& value) {
  wchar_t* end = nullptr;
  value = std::wcstoull(text, &end, 10);
  return end != text && *end == L'\0';
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Shared shared;
  std::uint64_t threads = 0;
  // The argc test comes first, so the later operands read only arguments that exist.
  if (argc < 4 || argc > 5 || !CrackTarget(argv[1], shared.target) ||
      !ParseUnsigned(argv[2], shared.size) || shared.size == 0 ||
      !ParseUnsigned(argv[3], threads) || threads < 1 ||
      threads > kMaxThreads) {
    std::fprintf(stderr, "usage: winhttp_loop URL SIZE THREADS [PARTSDIR]\n");
    return kExitUsage;
  }
  if (argc == 5) {
    shared.partsDir = argv[4];
    // The result is not checked: an existing directory is fine, and an unusable one makes _wfopen
    // fail in FetchRange.
    CreateDirectoryW(shared.partsDir.c_str(), nullptr);
  }
  // Rounds up so that a partial tail gets its own range: 40000000 bytes make 3.
  shared.rangeCount = (shared.size + kRangeSize - 1) / kRangeSize;

  LARGE_INTEGER frequency;
  LARGE_INTEGER start;
  LARGE_INTEGER end;
  QueryPerformanceFrequency(&frequency);
  // Thread start and connection setup fall inside the measured time.
  QueryPerformanceCounter(&start);
  std::vector<std::thread> streams;
  for (std::uint64_t i = 0; i < threads; ++i) {
    // std::ref is required: std::thread copies its arguments, and Shared cannot be copied because
    // of its atomics.
    streams.emplace_back(RunStream, std::ref(shared));
  }
  // Every stream must end before the counters are read and before shared goes out of scope.
  for (std::thread& stream : streams) stream.join();
  QueryPerformanceCounter(&end);

  const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) /
                         static_cast<double>(frequency.QuadPart);
  std::printf("bytes %" PRIu64 "\n", shared.bytes.load());
  std::printf("requests %" PRIu64 "\n", shared.requests.load());
  std::printf("elapsed %.3f\n", seconds);
  const bool complete =
      !shared.failed.load() && shared.bytes.load() == shared.size;
  return complete ? 0 : 1;
}
