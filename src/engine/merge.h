// Joins the part files of a finished download, in index order, into the
// output file: the only place that writes the output.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

// Measured under Wine on ext4 joining 64 warm 16 MiB parts: PLACEHOLDER.
constexpr std::size_t MergeBufferSize = 1 << 20;

// The parts are joined into MergeFileName inside the parts directory (so
// on the output's volume) and only a whole, closed result is moved over
// the output in one step: the output path holds the old file or the new
// one, never a fragment, whatever fails and wherever the process dies.
std::int32_t MergeParts(const std::wstring& outputPath,
                        const std::wstring& partsDir,
                        std::uint64_t segmentCount) noexcept;

}  // namespace ostrel
