// The kernel services the engine uses, for native builds.
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/file_path.h"
#include "platform/win32_api.h"

extern "C" {

void Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetTickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Deletes one file; like the Windows call it leaves a directory alone.
BOOL DeleteFileW(LPCWSTR path) {
  std::error_code error;
  const std::filesystem::path file = ostrel::FilePath(path);
  if (std::filesystem::is_directory(file, error)) return FALSE;
  return std::filesystem::remove(file, error) ? TRUE : FALSE;
}
}
