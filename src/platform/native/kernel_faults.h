// Faults of the native kernel layer, for the unit tests: what Linux never
// does (a scanner that holds a file for a moment, a flush that fails) made
// to happen at a chosen call, and every call of interest seen in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win32_api.h"

namespace ostrel::native {

// CreateFile is an open with write access, OpenForReading one without.
enum class KernelCall {
  CreateFile,
  OpenForReading,
  WriteFile,
  FlushFileBuffers,
  DeleteFile,
  MoveFileEx
};

// Asked at the start of each of those calls with the path concerned (for a
// handle, the path it was opened with). A result other than 0 makes the
// call fail at once with that as its last error. It may run on several
// threads at once; set it only while no engine thread runs.
using KernelFault = std::function<DWORD(KernelCall call, const std::wstring&)>;

// An empty function removes the fault: every call works as usual.
void SetKernelFault(KernelFault fault);

// The free space GetDiskFreeSpaceExW reports, for every directory; an
// empty function gives the file system's own again.
using FreeSpace = std::function<std::uint64_t()>;
void SetFreeSpace(FreeSpace freeSpace);

}  // namespace ostrel::native
