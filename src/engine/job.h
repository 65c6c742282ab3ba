// The one background job of the process.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel {

struct BackgroundJob {
  std::wstring url;
  std::wstring outputPath;
  std::int32_t threads;
  std::int32_t attempts;
};

// The job thread slot: made by InitJobThread at load and destroyed by
// DestroyJobThread at unload, so the unload step decides what happens to
// a thread the host never finished. Guarded by JobMutex.
std::thread& JobThread();
extern std::mutex JobMutex;

void RunBackgroundJob(BackgroundJob* job) noexcept;

// Load and unload steps (src/exports).
void InitJobThread();
void DestroyJobThread();
// Set when the loader's detach notice says the process is ending: the
// unload step then leaves the job's thread and every lock alone.
void SetProcessExiting(bool exiting);

}  // namespace ostrel
