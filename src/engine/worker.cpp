#include "engine/worker.h"

#include "engine/cancel.h"
#include "engine/fetch.h"
#include "engine/monitor.h"
#include "platform/win32_api.h"

namespace ostrel {

namespace {

constexpr unsigned SizeHighShift = 32;

// Only a file of exactly the segment's length counts; a directory or
// anything else at that path, or a path that cannot be examined, is
// fetched again. A Win32 query, not the C runtime's stat, which msvcrt
// refuses for "\\?\" paths.
bool PartFileComplete(const std::wstring& partPath,
                      std::uint64_t segmentLength) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(partPath.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  const std::uint64_t size =
      (std::uint64_t{data.nFileSizeHigh} << SizeHighShift) | data.nFileSizeLow;
  return size == segmentLength;
}

void BackOff(std::uint32_t delay) {
  for (std::uint32_t waited = 0; waited < delay; waited += BackoffStepMs) {
    if (CancelRequested()) return;
    Sleep(BackoffStepMs);
  }
}

// Counts a finished segment; true for the one that completes the download.
// Every report of a segment's transfer comes before its count, so once the
// last count is in, no transfer report can follow the completion report.
bool CountSegment(WorkerContext& context, const Segment& segment) {
  const std::uint64_t before =
      context.downloaded.fetch_add(segment.segmentLength);
  return before + segment.segmentLength == context.totalSize;
}

// A busy answer while another worker of the download transfers is the
// server's limit on connections, not a fault of the segment: it costs no
// attempt, and the monitor adds no more workers. With no other worker
// transferring it counts, so a server that is always busy still fails.
bool LimitedByServer(WorkerContext& context, const BusyAnswer& answer) {
  if (!answer.busy || context.transferringWorkers.load() == 0) return false;
  context.serverLimitReached.store(1);
  return true;
}

// Attempts at one claimed segment; true once it is counted in downloaded.
bool FetchWithRetries(WorkerContext& context, const Segment& segment,
                      const std::wstring& partPath) {
  const std::int32_t attempts = context.attempts;
  for (std::int32_t attempt = 0; attempt < attempts;) {
    if (CancelRequested()) return false;
    BusyAnswer answer;
    if (FetchSegment(context, segment, partPath, answer)) {
      if (CountSegment(context, segment)) ReportCompletion(context);
      return true;
    }
    DeleteFileW(partPath.c_str());
    const bool attemptUsed = !LimitedByServer(context, answer);
    BackOff(RetryDelayMs(attempt, answer));
    if (attemptUsed) ++attempt;
  }
  return false;
}

void GiveUp(WorkerContext& context) {
  context.failed.store(1);
  RequestCancel();
}

void WorkSegments(WorkerContext& context) {
  for (;;) {
    if (CancelRequested()) return;
    const std::uint64_t segmentIndex = context.nextSegment.fetch_add(1);
    if (segmentIndex >= context.segmentCount) return;
    const Segment segment = SegmentBounds(segmentIndex, context.totalSize);
    const std::wstring partPath = PartFilePath(context.partsDir, segmentIndex);

    if (PartFileComplete(partPath, segment.segmentLength)) {
      const bool last = CountSegment(context, segment);
      ReportResumeProgress(context);
      if (last) ReportCompletion(context);
      PartCompleted(context, segmentIndex);
      continue;
    }
    if (!FetchWithRetries(context, segment, partPath)) {
      GiveUp(context);
      return;
    }
    PartCompleted(context, segmentIndex);
  }
}

}  // namespace

std::uint32_t BackoffDelayMs(std::int32_t attempt) {
  const std::int32_t shift =
      attempt < BackoffMaxShift ? attempt : BackoffMaxShift;
  return BackoffBaseMs << shift;
}

std::uint32_t RetryDelayMs(std::int32_t attempt, const BusyAnswer& answer) {
  constexpr std::uint64_t CeilingSeconds =
      BackoffCeilingMs / MillisecondsPerSecond;
  if (!answer.busy || !answer.retryAfterGiven ||
      answer.retryAfterSeconds > CeilingSeconds) {
    return BackoffDelayMs(attempt);
  }
  const auto delay = static_cast<std::uint32_t>(answer.retryAfterSeconds) *
                     MillisecondsPerSecond;
  return delay > BackoffStepMs ? delay : BackoffStepMs;
}

bool SpawnSegmentWorker(WorkerContext& context,
                        std::vector<std::thread>& workerThreads) {
  context.activeWorkers.fetch_add(1);
  try {
    workerThreads.reserve(workerThreads.size() + 1);
    workerThreads.emplace_back(RunSegmentWorker, std::ref(context));
    return true;
  } catch (...) {
    context.activeWorkers.fetch_sub(1);
    return false;
  }
}

void RunSegmentWorker(WorkerContext& context) noexcept {
  try {
    WorkSegments(context);
  } catch (...) {
    // Out of memory for a path: the segment cannot be finished.
    GiveUp(context);
  }
  WorkerEnded(context);
}

}  // namespace ostrel
