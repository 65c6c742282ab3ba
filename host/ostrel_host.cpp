// Example host for ostrel.dll: loads the library at run time and drives it
// from the command line.
//
//   ostrel_host size URL
//   ostrel_host get URL OUT [threads] [attempts]
//   ostrel_host job URL OUT [threads] [attempts]
//
// The library is ostrel.dll next to this program, or the full path in the
// environment variable OSTREL_DLL. Results go to stdout as "key value"
// lines, progress to stderr. Ctrl+C cancels a running download.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ostrel.h"
#include "ostrel_library.h"

namespace {

// Exit code when the host cannot run at all: bad usage or unusable library.
constexpr int kExitCannotRun = 2;

using ostrel_library::Api;

// Read by the console control handler, which runs on a thread of its own.
std::atomic<void(OSTREL_CALL *)(void)> g_cancel{nullptr};

struct ResultInfo {
  int32_t code;
  const char *name;
};

constexpr ResultInfo kResults[] = {
    {ResultOk, "ResultOk"},
    {ResultBadArgument, "ResultBadArgument"},
    {ResultProbeFailed, "ResultProbeFailed"},
    {ResultCancelled, "ResultCancelled"},
    {ResultSegmentFailed, "ResultSegmentFailed"},
    {ResultFileError, "ResultFileError"},
    {ResultPartMissing, "ResultPartMissing"},
    {ResultJobBusy, "ResultJobBusy"},
    {ResultEmptyArgument, "ResultEmptyArgument"},
};

const char *ResultName(int32_t code) {
  for (const ResultInfo &result : kResults)
    if (result.code == code) return result.name;
  return "ResultUnknown";
}

bool LoadApi(Api *api) {
  // The library stays loaded until the process ends.
  return ostrel_library::Load(ostrel_library::LibraryPath(), api) != nullptr;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  auto cancel = g_cancel.load();
  if (cancel != nullptr) cancel();
  return TRUE;  // Keep running: the download ends by itself once cancelled.
}

bool ParseInt32(const wchar_t *text, int32_t *value) {
  wchar_t *end = nullptr;
  errno = 0;
  long parsed = std::wcstol(text, &end, 10);
  if (end == text || *end != L'\0' || errno == ERANGE) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// Draws "downloaded / total bytes  percent  MB/s" on one redrawn stderr line.
class ProgressLine {
 public:
  ProgressLine() : start_(GetTickCount64()) {}

  // Cheap unless a redraw is due: it runs inside the library's progress
  // report, which every worker of the download waits for.
  void Update(uint64_t downloaded, uint64_t total) {
    ULONGLONG now = GetTickCount64();
    if (drawn_ && now - last_draw_ < 100) return;
    last_draw_ = now;
    Draw(downloaded, total, now);
  }

  void End(uint64_t downloaded, uint64_t total) {
    Draw(downloaded, total, GetTickCount64());
    std::fputc('\n', stderr);
  }

  double Seconds() const { return (GetTickCount64() - start_) / 1000.0; }

 private:
  void Draw(uint64_t downloaded, uint64_t total, ULONGLONG now) {
    drawn_ = true;
    double seconds = (now - start_) / 1000.0;
    double rate = seconds > 0 ? downloaded / 1e6 / seconds : 0.0;
    double percent = total > 0 ? 100.0 * downloaded / total : 0.0;
    std::fprintf(stderr,
                 "\r%" PRIu64 " / %" PRIu64 " bytes  %5.1f%%  %.1f MB/s ",
                 downloaded, total, percent, rate);
  }

  ULONGLONG start_;
  ULONGLONG last_draw_ = 0;
  bool drawn_ = false;
};

struct GetProgress {
  ProgressLine line;
  uint64_t downloaded = 0;
  uint64_t total = 0;
};

int32_t OSTREL_CALL OnProgress(uint64_t downloaded, uint64_t total,
                               void *context) {
  auto *progress = static_cast<GetProgress *>(context);
  // Reports of different workers interleave, so the count can go back.
  if (downloaded > progress->downloaded) progress->downloaded = downloaded;
  progress->total = total;
  progress->line.Update(progress->downloaded, total);
  return 0;
}

void PrintResult(int32_t code) {
  std::printf("result %s %" PRId32 "\n", ResultName(code), code);
}

int RunSize(const Api &api, const wchar_t *url) {
  uint64_t size = 0;
  int32_t code = api.GetRemoteFileSizeW(url, &size);
  if (code == ResultOk) std::printf("size %" PRIu64 "\n", size);
  PrintResult(code);
  return code;
}

int RunGet(const Api &api, const wchar_t *url, const wchar_t *out,
           int32_t threads, int32_t attempts) {
  GetProgress progress;
  int32_t code =
      api.DownloadFileW(url, out, threads, attempts, OnProgress, &progress);
  // Segments finishing together make no last report: a complete file is
  // shown as complete.
  progress.line.End(code == ResultOk ? progress.total : progress.downloaded,
                    progress.total);
  PrintResult(code);
  std::printf("elapsed %.3f\n", progress.line.Seconds());
  return code;
}

int RunJob(const Api &api, const wchar_t *url, const wchar_t *out,
           int32_t threads, int32_t attempts) {
  int32_t code = api.StartDownloadW(url, out, threads, attempts);
  if (code != ResultOk) {
    PrintResult(code);
    return code;
  }
  ProgressLine line;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  while (api.GetDownloadStatus() == JobPending) {
    api.GetDownloadProgress(&downloaded, &total);
    line.Update(downloaded, total);
    Sleep(200);
  }
  // Required after every successful start, also once the job has ended.
  api.FinishDownload();
  int32_t status = api.GetDownloadStatus();
  api.GetDownloadProgress(&downloaded, &total);
  line.End(status == JobDone ? total : downloaded, total);
  std::printf("status %" PRId32 "\n", status);
  std::printf("progress %" PRIu64 " %" PRIu64 "\n", downloaded, total);
  PrintResult(status == JobDone ? ResultOk : -status);
  std::printf("elapsed %.3f\n", line.Seconds());
  return status == JobDone ? 0 : -status;
}

int Usage() {
  std::fprintf(stderr,
               "usage: ostrel_host size URL\n"
               "       ostrel_host get URL OUT [threads] [attempts]\n"
               "       ostrel_host job URL OUT [threads] [attempts]\n"
               "threads 0 = automatic (default), attempts default 5;\n"
               "OSTREL_DLL overrides the library path.\n");
  return kExitCannotRun;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 3) return Usage();
  std::wstring command = argv[1];
  bool is_size = command == L"size" && argc == 3;
  bool is_transfer =
      (command == L"get" || command == L"job") && argc >= 4 && argc <= 6;
  int32_t threads = 0;
  int32_t attempts = 5;
  if (!is_size && !is_transfer) return Usage();
  if (is_transfer && ((argc > 4 && !ParseInt32(argv[4], &threads)) ||
                      (argc > 5 && !ParseInt32(argv[5], &attempts)))) {
    return Usage();
  }

  Api api{};
  if (!LoadApi(&api)) return kExitCannotRun;
  g_cancel = api.CancelDownload;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  if (is_size) return RunSize(api, argv[2]);
  if (command == L"get")
    return RunGet(api, argv[2], argv[3], threads, attempts);
  return RunJob(api, argv[2], argv[3], threads, attempts);
}
