// The size probe: one GET for the first byte, the size read from the answer.
#pragma once

#include <cstdint>

#include "engine/url_exchange.h"

namespace ostrel {

constexpr wchar_t ProbeRangeHeader[] = L"Range: bytes=0-0\r\n";
constexpr DWORD ProbeRangeBufferBytes = 256;

// The total after the last "/" of a Content-Range, read the way strtoull
// reads it: leading white space, an optional sign, the digits that follow;
// saturating at 2^64 - 1, and 0 when no digit stands there ("*").
std::uint64_t ParseTotal(const wchar_t* text);

// size must be 0 on entry; on true it holds the resource's size.
bool ProbeRemoteSize(const UrlParts& urlParts, std::uint64_t& size);

}  // namespace ostrel
