#include "engine/parts_lock.h"

#include "engine/layout.h"

namespace ostrel {

namespace {

constexpr DWORD NoSharing = 0;
// A holder that ends between our two opens leaves the name free again: one
// more round takes it.
constexpr int OpenRounds = 2;

// Made by this download, and so deleted when its handle closes.
HANDLE CreateLockFile(const std::wstring& path) {
  return CreateFileW(
      path.c_str(), GENERIC_WRITE, NoSharing, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// Whatever stands at the name already: a lock left by a download that
// died, or something that is not ours (a link to a user's file). Held
// without sharing like our own, but read-only and never deleted, so it
// stays as it was.
HANDLE OpenExistingLockFile(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, NoSharing, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE TakeLock(const std::wstring& partsDir) {
  const std::wstring path = PartsDirEntry(partsDir, PartsLockName);
  for (int round = 0; round < OpenRounds; ++round) {
    HANDLE handle = CreateLockFile(path);
    if (handle == INVALID_HANDLE_VALUE) handle = OpenExistingLockFile(path);
    if (handle != INVALID_HANDLE_VALUE) return handle;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

PartsLock::PartsLock(const std::wstring& partsDir)
    : handle_(TakeLock(partsDir)) {}

PartsLock::~PartsLock() {
  if (Held()) CloseHandle(handle_);
}

}  // namespace ostrel
