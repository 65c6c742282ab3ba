#include "engine/download.h"

#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/cancel.h"
#include "engine/layout.h"
#include "engine/merge.h"
#include "engine/monitor.h"
#include "engine/parts_lock.h"
#include "engine/probe.h"
#include "engine/worker.h"
#include "ostrel.h"
#include "platform/file_path.h"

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

std::int32_t DecideResult(const WorkerContext& context,
                          const std::wstring& outputPath) {
  if (context.failed.load() != 0) return ResultSegmentFailed;
  if (CancelRequested()) return ResultCancelled;
  // Only a worker that could not be started leaves segments untaken; the
  // merge must not join a download that is not all there.
  if (context.downloaded.load() != context.totalSize) {
    return ResultSegmentFailed;
  }
  return MergeParts(outputPath, context.partsDir, context.totalSize);
}

std::int32_t Download(const wchar_t* url, const wchar_t* outputPath,
                      std::int32_t threads, std::int32_t attempts,
                      ProgressCallback callback, void* context) {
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
  WorkerThreads workerThreads;
  for (std::int32_t i = 0; i < initialWorkers; ++i) {
    SpawnSegmentWorker(workerContext, workerThreads.threads);
  }
  MonitorWorkers(threads, workerContext, workerThreads.threads);
  workerThreads.JoinAll();
  return DecideResult(workerContext, output);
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

bool CreatePartsDir(const std::wstring& partsDir) {
  std::error_code error;
  const std::filesystem::path path = FilePath(partsDir);
  std::filesystem::create_directories(path, error);
  if (error) return false;
  return std::filesystem::is_directory(path, error) && !error;
}

}  // namespace ostrel

OSTREL_API int32_t OSTREL_CALL DownloadFileW(const wchar_t* url,
                                             const wchar_t* outputPath,
                                             int32_t threads, int32_t attempts,
                                             ProgressCallback callback,
                                             void* context) {
  ostrel::ClearCancel();
  return ostrel::RunDownload(url, outputPath, threads, attempts, callback,
                             context);
}
