// A host that frees the library while its background job runs, then loads
// it again to poll and finish the job.
//
//   ostrel_free_job URL OUT
//
// Output, "key value" lines: start (StartDownloadW's result), kept (1 when
// the module is still in the process after FreeLibrary), status (the job's
// status once it has ended, after FinishDownload). Exit code 0 when the
// job ended within the wait, 1 otherwise or when the library is unusable.
#include <windows.h>

#include <cinttypes>
#include <cstdio>

#include "ostrel.h"
#include "ostrel_library.h"

namespace {

constexpr int kExitFailed = 1;
constexpr DWORD kPollMs = 50;
constexpr ULONGLONG kWaitMs = 120000;

}  // namespace

int wmain(int argc, wchar_t **argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 3) {
    std::fprintf(stderr, "usage: ostrel_free_job URL OUT\n");
    return kExitFailed;
  }
  const std::wstring path = ostrel_library::LibraryPath();
  ostrel_library::Api api{};
  HMODULE module = ostrel_library::Load(path, &api);
  if (module == nullptr) return kExitFailed;
  std::printf("start %" PRId32 "\n",
              api.StartDownloadW(argv[1], argv[2], 4, 3));
  FreeLibrary(module);
  std::printf("kept %d\n", GetModuleHandleW(path.c_str()) != nullptr ? 1 : 0);

  module = ostrel_library::Load(path, &api);
  if (module == nullptr) return kExitFailed;
  const ULONGLONG deadline = GetTickCount64() + kWaitMs;
  while (api.GetDownloadStatus() == JobPending) {
    if (GetTickCount64() > deadline) {
      std::fprintf(stderr, "ostrel_free_job: the job did not end\n");
      api.CancelDownload();
      api.FinishDownload();
      return kExitFailed;
    }
    Sleep(kPollMs);
  }
  api.FinishDownload();
  std::printf("status %" PRId32 "\n", api.GetDownloadStatus());
  FreeLibrary(module);
  return 0;
}
