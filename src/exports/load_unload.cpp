// The library's load and unload steps for the background job's slot.
#include <cstdlib>
#include <new>
#include <thread>

#include "engine/job.h"

namespace ostrel {

namespace {

// Raw storage, so that the slot is built and torn down by the two steps
// below rather than by a destructor that would abort on a held thread.
alignas(std::thread) unsigned char JobThreadStorage[sizeof(std::thread)];

}  // namespace

std::thread& JobThread() {
  return *std::launder(reinterpret_cast<std::thread*>(JobThreadStorage));
}

void InitJobThread() {
  ::new (static_cast<void*>(JobThreadStorage)) std::thread();
  std::atexit(DestroyJobThread);
}

void DestroyJobThread() {
  std::thread& thread = JobThread();
  // The host unloads or exits without FinishDownload. Destroying a held
  // thread would end the whole process, so it is let go instead.
  if (thread.joinable()) thread.detach();
  thread.~thread();
}

namespace {

// Runs among the library's start-up initialisers, before any export.
const bool JobThreadReady = (InitJobThread(), true);

}  // namespace

}  // namespace ostrel
