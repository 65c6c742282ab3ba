#include "engine/download.h"

#include <thread>
#include <vector>

#include "engine/cancel.h"
#include "engine/layout.h"
#include "engine/merge.h"
#include "engine/monitor.h"
#include "engine/output_path.h"
#include "engine/parts_lock.h"
#include "engine/probe.h"
#include "engine/worker.h"
#include "ostrel.h"
#include "platform/win32_api.h"

namespace ostrel {

namespace {

// Every worker thread the call started, joined before the call's state
// goes away, on every way out.
struct WorkerThreads {
  std::vector<std::thread> threads;

  void JoinAll() {
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
  ~WorkerThreads() { JoinAll(); }
};

bool IsDirectory(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
         (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::int32_t DecideResult(const WorkerContext& context, PartJoiner& joiner,
                          const std::wstring& outputPath) {
  if (context.failed.load() != 0) return ResultSegmentFailed;
  if (CancelRequested()) return ResultCancelled;
  // Only a worker that could not be started leaves segments untaken; the
  // merge must not join a download that is not all there.
  if (context.downloaded.load() != context.totalSize) {
    return ResultSegmentFailed;
  }
  return joiner.Finish(outputPath);
}

std::int32_t Download(const wchar_t* url, const wchar_t* outputPath,
                      std::int32_t threads, std::int32_t attempts,
                      ProgressCallback callback, void* context) {
  if (*outputPath == L'\0') return ResultFileError;
  UrlParts urlParts;
  std::uint64_t totalSize = 0;
  if (!SplitUrl(url, urlParts) || !ProbeRemoteSize(urlParts, totalSize)) {
    return ResultProbeFailed;
  }
  const std::int32_t initialWorkers = InitialWorkers(threads);
  const std::int32_t clampedAttempts = ClampAttempts(attempts);
  const std::wstring output = outputPath;
  const std::wstring partsDir = PartsDirFor(output);
  if (!CreatePartsDir(partsDir)) return ResultFileError;
  // Held until the merge is over; the running holder is left undisturbed.
  const PartsLock lock(partsDir);
  if (!lock.Held()) return ResultFileError;

  WorkerContext workerContext(SegmentCount(totalSize), totalSize, partsDir,
                              urlParts, clampedAttempts, callback, context);
  // The parts are joined on this thread while the workers fetch, so that
  // little is left to copy once the last byte is in.
  PartJoiner joiner(partsDir, totalSize);
  WorkerThreads workerThreads;
  for (std::int32_t i = 0; i < initialWorkers; ++i) {
    SpawnSegmentWorker(workerContext, workerThreads.threads);
  }
  MonitorWorkers(threads, workerContext, workerThreads.threads,
                 [&joiner, &workerContext](std::uint64_t index) {
                   joiner.Join(index, workerContext.totalSize -
                                          workerContext.downloaded.load());
                 });
  workerThreads.JoinAll();
  return DecideResult(workerContext, joiner, output);
}

}  // namespace

std::int32_t RunDownload(const wchar_t* url, const wchar_t* outputPath,
                         std::int32_t threads, std::int32_t attempts,
                         ProgressCallback callback, void* context) {
  if (url == nullptr || outputPath == nullptr) return ResultBadArgument;
  try {
    return Download(url, outputPath, threads, attempts, callback, context);
  } catch (...) {
    // Out of memory while preparing; no worker runs by then.
    return ResultFileError;
  }
}

std::int32_t InitialWorkers(std::int32_t threads) {
  if (threads <= 0) return DefaultWorkers;
  return threads < MaxWorkers ? threads : MaxWorkers;
}

std::int32_t ClampAttempts(std::int32_t attempts) {
  if (attempts < 1) return 1;
  return attempts < MaxAttempts ? attempts : MaxAttempts;
}

// Up from the parts directory to the nearest directory that stands, then
// down again making each missing one. Win32 calls, not the C runtime's
// stat, which msvcrt refuses for "\\?\" paths.
bool CreatePartsDir(const std::wstring& partsDir) {
  std::vector<std::size_t> missing;  // lengths of the names to make
  std::size_t length = partsDir.size();
  for (;;) {
    const std::wstring path = partsDir.substr(0, length);
    if (CreateDirectoryW(path.c_str(), nullptr)) break;
    if (GetLastError() != ERROR_PATH_NOT_FOUND) {
      if (!IsDirectory(path)) return false;
      break;
    }
    const std::size_t separator = partsDir.find_last_of(L"\\/", length - 1);
    if (separator == std::wstring::npos || separator == 0) return false;
    missing.push_back(length);
    length = separator;
  }
  for (auto end = missing.rbegin(); end != missing.rend(); ++end) {
    const std::wstring path = partsDir.substr(0, *end);
    // Made meanwhile by another download is as good.
    if (!CreateDirectoryW(path.c_str(), nullptr) && !IsDirectory(path)) {
      return false;
    }
  }
  return IsDirectory(partsDir);
}

}  // namespace ostrel

OSTREL_API int32_t OSTREL_CALL DownloadFileW(const wchar_t* url,
                                             const wchar_t* outputPath,
                                             int32_t threads, int32_t attempts,
                                             ProgressCallback callback,
                                             void* context) {
  ostrel::ClearCancel();
  if (url == nullptr || outputPath == nullptr) return ResultBadArgument;
  std::wstring fullPath;
  try {
    // Here, on the caller's thread, once: the directory that is current
    // when the host calls is the one the whole download uses.
    fullPath = ostrel::FullOutputPath(outputPath);
  } catch (...) {
    return ResultFileError;
  }
  return ostrel::RunDownload(url, fullPath.c_str(), threads, attempts, callback,
                             context);
}
