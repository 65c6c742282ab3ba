#include "engine/job_progress.h"

#include "engine/cancel.h"

namespace ostrel {

std::atomic<std::uint64_t> JobDownloaded{0};
std::atomic<std::uint64_t> JobTotal{0};
std::atomic<std::int32_t> JobStatus{JobPending};

int32_t OSTREL_CALL TrackJobProgress(uint64_t downloaded, uint64_t total,
                                     void* /*context*/) {
  std::uint64_t current = JobDownloaded.load();
  while (current < downloaded &&
         !JobDownloaded.compare_exchange_weak(current, downloaded)) {
  }
  JobTotal.store(total);
  return CancelFlag.load();
}

}  // namespace ostrel

OSTREL_API void OSTREL_CALL GetDownloadProgress(uint64_t* downloaded,
                                                uint64_t* total) {
  if (downloaded != nullptr) *downloaded = ostrel::JobDownloaded.load();
  if (total != nullptr) *total = ostrel::JobTotal.load();
}

OSTREL_API int32_t OSTREL_CALL GetDownloadStatus() {
  return ostrel::JobStatus.load();
}
