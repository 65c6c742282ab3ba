#include "engine/layout.h"

#include <chrono>

#include "engine/cancel.h"

namespace ostrel {

namespace {

constexpr std::uint64_t SegmentOffsetMask = SegmentSize - 1;

void CallCallback(WorkerContext& context, std::uint64_t value) {
  context.lastReported = value;
  if (context.callback(value, context.totalSize, context.context) != 0) {
    RequestCancel();
  }
}

}  // namespace

std::uint64_t SegmentCount(std::uint64_t totalSize) {
  return (totalSize >> SegmentShift) +
         ((totalSize & SegmentOffsetMask) != 0 ? 1 : 0);
}

Segment SegmentBounds(std::uint64_t index, std::uint64_t totalSize) {
  const std::uint64_t firstByte = index << SegmentShift;
  const std::uint64_t fullLast = firstByte + SegmentOffsetMask;
  const std::uint64_t lastByte =
      fullLast < totalSize - 1 ? fullLast : totalSize - 1;
  return {firstByte, lastByte, lastByte - firstByte + 1};
}

std::wstring PartsDirFor(const std::wstring& outputPath) {
  return outputPath + PartsDirSuffix;
}

std::wstring PartFilePath(const std::wstring& partsDir, std::uint64_t index) {
  std::wstring path = PartsDirEntry(partsDir, PartFilePrefix);
  path += std::to_wstring(index);
  return path;
}

std::wstring PartsDirEntry(const std::wstring& partsDir, const wchar_t* name) {
  std::wstring path = partsDir;
  path += PartFileSeparator;
  path += name;
  return path;
}

void ReportProgress(WorkerContext& context, std::uint64_t value) {
  if (context.callback == nullptr) return;
  std::lock_guard<std::mutex> lock(context.callbackMutex);
  CallCallback(context, value);
}

void ReportResumeProgress(WorkerContext& context) {
  if (context.callback == nullptr) return;
  std::lock_guard<std::mutex> lock(context.callbackMutex);
  CallCallback(context, context.downloaded.load());
}

void ReportCompletion(WorkerContext& context) {
  if (context.callback == nullptr) return;
  std::lock_guard<std::mutex> lock(context.callbackMutex);
  if (context.lastReported != context.totalSize) {
    CallCallback(context, context.totalSize);
  }
}

void PartCompleted(WorkerContext& context, std::uint64_t index) {
  {
    std::lock_guard<std::mutex> lock(context.completionMutex);
    context.completedParts.push_back(index);
  }
  context.completion.notify_one();
}

void WorkerEnded(WorkerContext& context) {
  if (context.activeWorkers.fetch_sub(1) != 1) return;
  // Taken once, so the monitor is either before its test of the count or
  // already waiting: the wake-up cannot fall between the two.
  { std::lock_guard<std::mutex> lock(context.completionMutex); }
  context.completion.notify_one();
}

bool AwaitWorkers(WorkerContext& context, std::uint32_t timeoutMs,
                  std::vector<std::uint64_t>& parts) {
  std::unique_lock<std::mutex> lock(context.completionMutex);
  context.completion.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&context] {
                                return !context.completedParts.empty() ||
                                       context.activeWorkers.load() <= 0;
                              });
  parts.swap(context.completedParts);
  return parts.empty() && context.activeWorkers.load() <= 0;
}

}  // namespace ostrel
