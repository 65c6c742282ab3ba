// One download at a time per parts directory, across threads and
// processes: two downloads writing the same part files would each count
// the other's half-written parts as done.
#pragma once

#include <string>

#include "platform/win32_api.h"

namespace ostrel {

// Holds the parts directory's lock file open without sharing for its own
// lifetime; the system closes it when the process dies, so no lock outlives
// its holder. A lock file this download created is deleted when its handle
// closes; one that stood there already (left by a process that died, or a
// link to somebody's file) is only held, never written, and stays.
class PartsLock {
 public:
  explicit PartsLock(const std::wstring& partsDir);
  PartsLock(const PartsLock&) = delete;
  PartsLock& operator=(const PartsLock&) = delete;
  ~PartsLock();

  // False when another download holds the directory, or the lock file
  // can neither be made nor opened (a directory or a dangling link there).
  bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

}  // namespace ostrel
