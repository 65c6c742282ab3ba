// The one cancel flag of the process, shared by every running download.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrel {

extern std::atomic<std::uint8_t> CancelFlag;

inline bool CancelRequested() { return CancelFlag.load() != 0; }
inline void RequestCancel() { CancelFlag.store(1); }
inline void ClearCancel() { CancelFlag.store(0); }

}  // namespace ostrel
