// Segment workers: claim segments in order, resume complete part files,
// retry failed attempts with back-off, give up cleanly.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "engine/fetch.h"
#include "engine/layout.h"

namespace ostrel {

constexpr std::uint32_t BackoffBaseMs = 1000;
constexpr std::int32_t BackoffMaxShift = 5;
constexpr std::uint32_t BackoffStepMs = 100;
constexpr std::uint32_t BackoffCeilingMs = BackoffBaseMs << BackoffMaxShift;

// The back-off after failed attempt `attempt` (counted from 0).
std::uint32_t BackoffDelayMs(std::int32_t attempt);
// The wait after failed attempt `attempt` with this answer: the back-off,
// or a busy server's Retry-After when it lies within the back-off's
// ceiling, but at least one step, so that no worker asks again at once.
std::uint32_t RetryDelayMs(std::int32_t attempt, const BusyAnswer& answer);

// Counts and starts one worker; a worker that cannot be started is
// uncounted again and false is given.
bool SpawnSegmentWorker(WorkerContext& context,
                        std::vector<std::thread>& workerThreads);

void RunSegmentWorker(WorkerContext& context) noexcept;

}  // namespace ostrel
