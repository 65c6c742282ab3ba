#include "engine/monitor.h"

#include "engine/cancel.h"
#include "engine/worker.h"
#include "platform/win32_api.h"

namespace ostrel {

namespace {

// With this many active, one more worker reaches MaxWorkers.
constexpr std::int32_t LastGrowthCount = MaxWorkers - 1;

std::uint32_t ReadTickCount() { return GetTickCount(); }

bool SamplingSkipped(std::int32_t threads, const WorkerContext& context) {
  return threads > 0 || CancelRequested() || context.failed.load() != 0 ||
         context.serverLimitReached.load() != 0 ||
         context.activeWorkers.load() > LastGrowthCount ||
         context.nextSegment.load() >= context.segmentCount;
}

std::int32_t WorkersToAdd(std::int32_t active) {
  if (active < LastGrowthCount) return GrowthStep;
  return active == LastGrowthCount ? 1 : 0;
}

}  // namespace

std::uint64_t SampleSpeed(std::uint64_t bytes, std::uint32_t elapsedMs) {
  return bytes * MillisecondsPerSecond / std::uint64_t{elapsedMs};
}

bool KeepsUp(std::uint64_t speed, std::uint64_t lastSpeed) {
  return lastSpeed == 0 ||
         speed >= lastSpeed * SpeedKeepNumerator / SpeedKeepDenominator;
}

std::int32_t MonitorWakeUp(std::int32_t threads, WorkerContext& context,
                           MonitorState& state, TickSource readTick) {
  if (SamplingSkipped(threads, context)) return 0;
  const std::uint32_t now = readTick();
  const std::uint32_t elapsed = now - state.lastSampleTick;
  if (elapsed < SampleIntervalMs) return 0;

  const std::uint64_t bytes = context.downloaded.load();
  const std::uint64_t speed =
      SampleSpeed(bytes - state.lastSampleBytes, elapsed);
  const std::int32_t add = KeepsUp(speed, state.lastSpeed)
                               ? WorkersToAdd(context.activeWorkers.load())
                               : 0;
  state = MonitorState{now, bytes, speed};
  return add;
}

void MonitorWorkers(std::int32_t threads, WorkerContext& context,
                    std::vector<std::thread>& workerThreads,
                    const PartSink& joinPart) {
  MonitorState state;
  state.lastSampleTick = GetTickCount();
  std::uint32_t lastStep = state.lastSampleTick;
  std::vector<std::uint64_t> parts;
  for (;;) {
    const std::uint32_t sinceStep = GetTickCount() - lastStep;
    const std::uint32_t wait =
        sinceStep < MonitorPeriodMs ? MonitorPeriodMs - sinceStep : 0;
    const bool ended = AwaitWorkers(context, wait, parts);
    for (const std::uint64_t index : parts) joinPart(index);
    parts.clear();
    // The end of the workers is no sample: nothing is measured then.
    if (ended) return;
    const std::uint32_t now = GetTickCount();
    if (now - lastStep < MonitorPeriodMs) continue;
    lastStep = now;
    const std::int32_t add =
        MonitorWakeUp(threads, context, state, ReadTickCount);
    // A worker that cannot be started leaves the others to do its share.
    for (std::int32_t i = 0; i < add; ++i) {
      SpawnSegmentWorker(context, workerThreads);
    }
  }
}

}  // namespace ostrel
