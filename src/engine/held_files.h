// Files that another program holds for a moment: antivirus, indexers and
// backup agents open a file right after it is closed, and a part whose
// delete is still pending cannot be created again until they let go.
#pragma once

#include <cstdint>

#include "platform/win32_api.h"

namespace ostrel {

constexpr std::int32_t HeldFileRetries = 5;
constexpr DWORD HeldFileRetryMs = 100;

inline bool HeldByAnother(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Runs step (a file operation giving true on success, the reason as the
// last error otherwise) again while it fails because the file is held,
// HeldFileRetries times at most, HeldFileRetryMs apart.
template <typename Step>
bool RetryWhileHeld(Step step) {
  for (std::int32_t retry = 0;; ++retry) {
    if (step()) return true;
    if (retry == HeldFileRetries || !HeldByAnother(GetLastError())) {
      return false;
    }
    Sleep(HeldFileRetryMs);
  }
}

}  // namespace ostrel
