// The wait for the workers of one download, which hands on each part as it
// completes; in automatic mode it adds workers while the measured speed
// keeps up.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "engine/layout.h"

namespace ostrel {

constexpr std::uint32_t MonitorPeriodMs = 500;
constexpr std::uint32_t SampleIntervalMs = 2000;
constexpr std::int32_t GrowthStep = 2;
constexpr std::int32_t MaxWorkers = 16;
constexpr std::uint64_t SpeedKeepNumerator = 9;
constexpr std::uint64_t SpeedKeepDenominator = 10;
constexpr std::uint32_t MillisecondsPerSecond = 1000;

// The previous sample; the first reference point is the monitor's start.
struct MonitorState {
  std::uint32_t lastSampleTick = 0;
  std::uint64_t lastSampleBytes = 0;
  std::uint64_t lastSpeed = 0;
};

using TickSource = std::uint32_t (*)();

// Bytes per second over elapsed ms, in wrapping 64-bit arithmetic.
std::uint64_t SampleSpeed(std::uint64_t bytes, std::uint32_t elapsedMs);
bool KeepsUp(std::uint64_t speed, std::uint64_t lastSpeed);

// One wake-up: how many workers to start now (0, 1 or 2). Reads the clock
// only once every other reason to skip the wake-up has been ruled out.
std::int32_t MonitorWakeUp(std::int32_t threads, WorkerContext& context,
                           MonitorState& state, TickSource readTick);

// Takes a part that a worker has closed complete.
using PartSink = std::function<void(std::uint64_t index)>;

// The call's own thread while its workers run: every part that completes
// goes to joinPart at once, and every MonitorPeriodMs a wake-up decides on
// growth. Returns as soon as no worker of the call is active and every
// completed part has gone to joinPart.
void MonitorWorkers(std::int32_t threads, WorkerContext& context,
                    std::vector<std::thread>& workerThreads,
                    const PartSink& joinPart);

}  // namespace ostrel
