// The library's load and unload steps: the background job's slot, and on
// Windows the loader's notices, which pin the module and tell an unload
// from the end of the process.
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "engine/job.h"
#include "platform/win32_api.h"

namespace ostrel {

namespace {

// Raw storage, so that the slot is built and torn down by the two steps
// below rather than by a destructor that would abort on a held thread.
alignas(std::thread) unsigned char JobThreadStorage[sizeof(std::thread)];

std::atomic<bool> ProcessExiting{false};

}  // namespace

std::thread& JobThread() {
  return *std::launder(reinterpret_cast<std::thread*>(JobThreadStorage));
}

void InitJobThread() {
  ::new (static_cast<void*>(JobThreadStorage)) std::thread();
  std::atexit(DestroyJobThread);
}

void SetProcessExiting(bool exiting) { ProcessExiting.store(exiting); }

void DestroyJobThread() {
  // At the end of the process every other thread is gone already, maybe
  // while it held a lock of the threading runtime that nobody will release
  // now: a detach or a join could wait for ever. The slot is left as it is.
  if (ProcessExiting.load()) return;
  std::thread& thread = JobThread();
  // The host unloads without FinishDownload. Destroying a held thread
  // would end the whole process, so it is let go instead.
  if (thread.joinable()) thread.detach();
  thread.~thread();
}

namespace {

// Runs among the library's start-up initialisers, before any export.
const bool JobThreadReady = (InitJobThread(), true);

#if defined(_WIN32)

// Every load of a DLL built with the static GCC runtime costs a TLS slot, an
// event and a thread handle (the threading runtime's record of the loading
// thread, made when the runtime registers its unwind tables) that no unload
// gives back: a host that loads and frees the library for each call runs
// out of TLS slots after about a thousand calls. Pinned at its first load
// (not at its first call: a load that calls nothing pays as much), the
// module stays until the process ends, and later loads cost nothing.
// That also keeps the code of a job the host left running in place. If
// the pin fails, the library works as an unpinned one.
void PinModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
      reinterpret_cast<LPCWSTR>(JobThreadStorage), &module);
}

#endif

}  // namespace

}  // namespace ostrel

#if defined(_WIN32)

// Called by the C runtime's entry point after the start-up initialisers on
// attach, and before the unload steps on detach. A detach with a non-null
// reserved argument is the end of the process, not an unload.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) ostrel::PinModule();
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    ostrel::SetProcessExiting(true);
  }
  return TRUE;
}

#endif
