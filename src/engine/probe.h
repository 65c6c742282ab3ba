// The size probe: one GET for the first byte, the size read from the answer.
#pragma once

#include <cstdint>

#include "engine/url_exchange.h"

namespace ostrel {

constexpr wchar_t ProbeRangeHeader[] = L"Range: bytes=0-0\r\n";
constexpr DWORD ProbeRangeBufferBytes = 256;

// The total after the last "/" of a Content-Range: leading white space, an
// optional "+", the digits that follow. 0, which is no total, when no digit
// stands there ("*"), and also for a "-" sign or a number beyond 64 bits:
// no server means a negative or a saturated size.
std::uint64_t ParseTotal(const wchar_t* text);

// size must be 0 on entry; on true it holds the resource's size.
bool ProbeRemoteSize(const UrlParts& urlParts, std::uint64_t& size);

}  // namespace ostrel
