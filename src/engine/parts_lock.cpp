#include "engine/parts_lock.h"

#include "engine/layout.h"

namespace ostrel {

namespace {

constexpr DWORD NoSharing = 0;

}  // namespace

PartsLock::PartsLock(const std::wstring& partsDir)
    : handle_(CreateFileW(PartsDirEntry(partsDir, PartsLockName).c_str(),
                          GENERIC_WRITE, NoSharing, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE,
                          nullptr)) {}

PartsLock::~PartsLock() {
  if (Held()) CloseHandle(handle_);
}

}  // namespace ostrel
