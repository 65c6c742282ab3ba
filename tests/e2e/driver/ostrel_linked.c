/* A host linked with the import library, not loading the library at run
 * time: compiled as C against ostrel.h, it asks the linker for the stdcall
 * symbols (_Name@N), which the import library binds to the plain names that
 * ostrel.dll exports. It calls every export once.
 *
 *   ostrel_linked URL OUT
 *
 * Output, "key value" lines: size_result and size (GetRemoteFileSizeW),
 * result and callbacks (DownloadFileW with 4 workers and a progress
 * callback), start_empty (StartDownloadW with empty strings), status and
 * progress after FinishDownload. Exit code 0 when the calls were made.
 */
#include <inttypes.h>
#include <stdio.h>
#include <wchar.h>

#include "ostrel.h"

static int32_t OSTREL_CALL CountProgress(uint64_t downloaded, uint64_t total,
                                         void *context) {
  (void)downloaded;
  (void)total;
  ++*(uint64_t *)context;
  return 0;
}

int wmain(int argc, wchar_t **argv) {
  uint64_t size = 0;
  uint64_t callbacks = 0;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  int32_t result;
  if (argc != 3) {
    fputs("usage: ostrel_linked URL OUT\n", stderr);
    return 2;
  }
  /* Cleared again by the download's start. */
  CancelDownload();
  result = GetRemoteFileSizeW(argv[1], &size);
  printf("size_result %" PRId32 "\n", result);
  printf("size %" PRIu64 "\n", size);
  result = DownloadFileW(argv[1], argv[2], 4, 3, CountProgress, &callbacks);
  printf("result %" PRId32 "\n", result);
  printf("callbacks %" PRIu64 "\n", callbacks);
  printf("start_empty %" PRId32 "\n", StartDownloadW(L"", L"", 0, 0));
  FinishDownload();
  GetDownloadProgress(&downloaded, &total);
  printf("status %" PRId32 "\n", GetDownloadStatus());
  printf("progress %" PRIu64 " %" PRIu64 "\n", downloaded, total);
  return 0;
}
