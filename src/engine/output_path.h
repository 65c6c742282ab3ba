// The output path a download works on from its first step to its last:
// made full once, on the caller's thread, so that a later change of the
// process's current directory moves none of its files.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "engine/layout.h"

namespace ostrel {

constexpr wchar_t LongPathPrefix[] = L"\\\\?\\";
constexpr wchar_t LongUncPrefix[] = L"\\\\?\\UNC\\";
constexpr wchar_t UncStart[] = L"\\\\";
constexpr wchar_t DevicePrefix[] = L"\\\\.\\";

// The most characters a download appends to its output path: the parts
// directory's suffix, the separator and the longest name inside it (the
// part of the largest 64-bit index).
constexpr std::size_t LongestPartsEntryChars =
    (sizeof PartsDirSuffix / sizeof(wchar_t) - 1) + 1 +
    (sizeof PartFilePrefix / sizeof(wchar_t) - 1) +
    std::numeric_limits<std::uint64_t>::digits10 + 1;

// The full form of outputPath, with the prefix of LongPathForm; empty when
// it cannot be made, an empty path among them. A path that starts with
// the prefix already is taken as it stands.
std::wstring FullOutputPath(const wchar_t* outputPath);

// A full path whose own length or that of a file the download names after
// it would reach MAX_PATH, in the "\\?\" form that lifts that limit
// ("\\?\UNC\" for a share); any other path, a device path among them,
// unchanged.
std::wstring LongPathForm(const std::wstring& fullPath);

}  // namespace ostrel
