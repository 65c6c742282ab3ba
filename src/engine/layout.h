// How a download of known size is cut into segments and part files, and
// the state that the workers of one download share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/url_exchange.h"
#include "ostrel.h"

namespace ostrel {

// The shared counters must be single lock-free accesses, also on i686.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "64-bit counters must be lock-free");
static_assert(std::atomic<std::int32_t>::is_always_lock_free,
              "the worker count must be lock-free");
static_assert(std::atomic<std::uint8_t>::is_always_lock_free,
              "flags must be lock-free");

constexpr unsigned SegmentShift = 24;
constexpr std::uint64_t SegmentSize = std::uint64_t{1} << SegmentShift;
constexpr wchar_t PartsDirSuffix[] = L".parts";
constexpr wchar_t PartFilePrefix[] = L"part_";
constexpr wchar_t PartFileSeparator = L'\\';
// The parts directory holds two files of the library's own beside the
// parts; neither name starts with PartFilePrefix, so neither is ever taken
// for a part.
constexpr wchar_t PartsLockName[] = L"download.lock";
constexpr wchar_t MergeFileName[] = L"merged.tmp";

struct Segment {
  std::uint64_t firstByte;
  std::uint64_t lastByte;
  std::uint64_t segmentLength;
};

std::uint64_t SegmentCount(std::uint64_t totalSize);
Segment SegmentBounds(std::uint64_t index, std::uint64_t totalSize);
std::wstring PartsDirFor(const std::wstring& outputPath);
std::wstring PartFilePath(const std::wstring& partsDir, std::uint64_t index);
std::wstring PartsDirEntry(const std::wstring& partsDir, const wchar_t* name);

// Lives on the stack of one DownloadFileW call and outlives all its workers.
struct WorkerContext {
  WorkerContext(std::uint64_t segmentCount, std::uint64_t totalSize,
                const std::wstring& partsDir, const UrlParts& urlParts,
                std::int32_t attempts, ProgressCallback callback, void* context)
      : segmentCount(segmentCount),
        totalSize(totalSize),
        partsDir(partsDir),
        urlParts(urlParts),
        attempts(attempts),
        callback(callback),
        context(context) {}

  std::atomic<std::uint64_t> nextSegment{0};
  const std::uint64_t segmentCount;
  const std::uint64_t totalSize;
  const std::wstring& partsDir;
  const UrlParts& urlParts;
  const std::int32_t attempts;
  std::atomic<std::uint64_t> downloaded{0};
  const ProgressCallback callback;
  void* const context;
  std::mutex callbackMutex;
  // The value of the latest callback call; guarded by callbackMutex.
  std::uint64_t lastReported = 0;
  std::atomic<std::uint8_t> failed{0};
  std::atomic<std::int32_t> activeWorkers{0};
  // Workers streaming a body right now.
  std::atomic<std::int32_t> transferringWorkers{0};
  // Set once the server answered busy while another worker transferred:
  // it takes no more connections, so no more workers are added.
  std::atomic<std::uint8_t> serverLimitReached{0};
  // Parts closed complete and not yet taken by the monitor, which is woken
  // for each of them and for the end of the last worker.
  std::mutex completionMutex;
  std::condition_variable completion;
  std::vector<std::uint64_t> completedParts;
};

// A report from the transfer: value is the caller's own sum.
void ReportProgress(WorkerContext& context, std::uint64_t value);
// A report for a segment found on disk: downloaded as it stands under the
// lock, so it includes the segment just counted.
void ReportResumeProgress(WorkerContext& context);
// The report of the worker that counted the last segment: the total,
// unless the latest report carried it already. Reports made during the
// transfers add only their own worker's bytes, so without it a download
// could end on a value short of the total.
void ReportCompletion(WorkerContext& context);

// Part index is complete on disk and closed (fetched, or found so): from
// now on it may be read.
void PartCompleted(WorkerContext& context, std::uint64_t index);
// Uncounts a worker that ends; the last one wakes the monitor.
void WorkerEnded(WorkerContext& context);
// Waits at most timeoutMs for completed parts or the end of the last
// worker, and moves the completed parts into parts (empty on entry). True
// once no worker is active and no completed part is left to take.
bool AwaitWorkers(WorkerContext& context, std::uint32_t timeoutMs,
                  std::vector<std::uint64_t>& parts);

}  // namespace ostrel
