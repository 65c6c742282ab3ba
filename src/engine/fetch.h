// One attempt at one segment: a ranged GET, strict tests of the answer, and
// the body streamed into the segment's part file.
#pragma once

#include <cstdint>
#include <string>

#include "engine/layout.h"

namespace ostrel {

constexpr wchar_t ContentRangeFormat[] = L"bytes %llu-%llu/%llu";
constexpr DWORD SegmentRangeBufferBytes = 512;
constexpr int ContentRangeValues = 3;
constexpr DWORD RetryAfterBufferBytes = 128;

// What a refused answer told of the server: that it is busy (503 or 429),
// and the wait in seconds that its Retry-After asked for, if it named one.
struct BusyAnswer {
  bool busy = false;
  bool retryAfterGiven = false;
  std::uint64_t retryAfterSeconds = 0;
};

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};

// Scans text as ContentRangeFormat, its unit in any case, and gives the
// number of values read (0 to 3). A sign, or a number beyond 64 bits, ends
// the scan: no answer that names the requested range carries either.
int ScanContentRange(const wchar_t* text, ContentRange& range);

// A Retry-After in seconds: digits only, blanks around them allowed. An
// HTTP date, or a number beyond 64 bits, gives false.
bool ParseRetryAfter(const wchar_t* text, std::uint64_t& seconds);

// "Range: bytes=<first>-<last>\r\n"
std::wstring SegmentRangeHeader(std::uint64_t firstByte,
                                std::uint64_t lastByte);

// True when exactly the segment's bytes reached the part file and no
// cancellation came. On false, answer says whether the server was busy.
bool FetchSegment(WorkerContext& context, const Segment& segment,
                  const std::wstring& partPath, BusyAnswer& answer);

}  // namespace ostrel
