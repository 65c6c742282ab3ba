// What the background job shows the host: its status and byte counts.
#pragma once

#include <atomic>
#include <cstdint>

#include "ostrel.h"

namespace ostrel {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "job byte counts must be single lock-free accesses");

extern std::atomic<std::uint64_t> JobDownloaded;
extern std::atomic<std::uint64_t> JobTotal;
extern std::atomic<std::int32_t> JobStatus;

// The job's progress callback: keeps the largest count and the total,
// and asks the workers to stop while the cancel flag is set.
int32_t OSTREL_CALL TrackJobProgress(uint64_t downloaded, uint64_t total,
                                     void* context);

}  // namespace ostrel
