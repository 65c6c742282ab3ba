#include "engine/job.h"

#include <memory>

#include "engine/cancel.h"
#include "engine/download.h"
#include "engine/job_progress.h"
#include "engine/output_path.h"
#include "ostrel.h"

namespace ostrel {

namespace {

std::wstring CopyArgument(const wchar_t* text) {
  return text != nullptr ? std::wstring(text) : std::wstring();
}

void ResetJobValues() {
  ClearCancel();
  JobDownloaded.store(0);
  JobTotal.store(0);
  JobStatus.store(JobPending);
}

std::int32_t StatusOf(std::int32_t result) {
  return result == ResultOk ? JobDone : -result;
}

std::int32_t StartJob(const wchar_t* url, const wchar_t* outputPath,
                      std::int32_t threads, std::int32_t attempts) {
  if (JobThread().joinable()) return ResultJobBusy;
  std::wstring urlCopy = CopyArgument(url);
  std::wstring pathCopy = CopyArgument(outputPath);
  if (urlCopy.empty() || pathCopy.empty()) return ResultEmptyArgument;
  // On the host's thread: the job uses the directory that is current when
  // it starts. A path that cannot be made full ends the job at once.
  pathCopy = FullOutputPath(pathCopy.c_str());

  ResetJobValues();
  try {
    auto job = std::make_unique<BackgroundJob>(BackgroundJob{
        std::move(urlCopy), std::move(pathCopy), threads, attempts});
    JobThread() = std::thread(RunBackgroundJob, job.get());
    job.release();  // the job thread owns it now
  } catch (...) {
    // No job will ever store a status over the reset one; a host that
    // polls anyway must not wait for it.
    JobStatus.store(-ResultFileError);
    return ResultFileError;
  }
  return ResultOk;
}

}  // namespace

std::mutex JobMutex;

void RunBackgroundJob(BackgroundJob* job) noexcept {
  const std::unique_ptr<BackgroundJob> owned(job);
  const std::int32_t result =
      RunDownload(owned->url.c_str(), owned->outputPath.c_str(), owned->threads,
                  owned->attempts, TrackJobProgress, nullptr);
  JobStatus.store(StatusOf(result));
}

}  // namespace ostrel

OSTREL_API int32_t OSTREL_CALL StartDownloadW(const wchar_t* url,
                                              const wchar_t* outputPath,
                                              int32_t threads,
                                              int32_t attempts) {
  try {
    std::lock_guard<std::mutex> lock(ostrel::JobMutex);
    return ostrel::StartJob(url, outputPath, threads, attempts);
  } catch (...) {
    // No memory for the argument copies, or no lock: nothing was changed.
    return ResultFileError;
  }
}

OSTREL_API void OSTREL_CALL FinishDownload() {
  try {
    std::lock_guard<std::mutex> lock(ostrel::JobMutex);
    std::thread& thread = ostrel::JobThread();
    if (thread.joinable()) thread.join();
  } catch (...) {
    // The platform refused the lock or the join. The thread stays held, so
    // no second job can start beside one that may still run.
  }
}
