#include "engine/worker.h"

#include "engine/cancel.h"
#include "engine/fetch.h"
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

void BackOff(std::int32_t attempt) {
  const std::uint32_t delay = BackoffDelayMs(attempt);
  for (std::uint32_t waited = 0; waited < delay; waited += BackoffStepMs) {
    if (CancelRequested()) return;
    Sleep(BackoffStepMs);
  }
}

// Attempts at one claimed segment; true once it is counted in downloaded.
bool FetchWithRetries(WorkerContext& context, const Segment& segment,
                      const std::wstring& partPath) {
  const std::int32_t attempts = context.attempts;
  for (std::int32_t attempt = 0; attempt < attempts; ++attempt) {
    if (CancelRequested()) return false;
    if (FetchSegment(context, segment, partPath)) {
      context.downloaded.fetch_add(segment.segmentLength);
      return true;
    }
    DeleteFileW(partPath.c_str());
    BackOff(attempt);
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
      context.downloaded.fetch_add(segment.segmentLength);
      ReportResumeProgress(context);
      continue;
    }
    if (!FetchWithRetries(context, segment, partPath)) {
      GiveUp(context);
      return;
    }
  }
}

}  // namespace

std::uint32_t BackoffDelayMs(std::int32_t attempt) {
  const std::int32_t shift =
      attempt < BackoffMaxShift ? attempt : BackoffMaxShift;
  return BackoffBaseMs << shift;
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
  context.activeWorkers.fetch_sub(1);
}

}  // namespace ostrel
