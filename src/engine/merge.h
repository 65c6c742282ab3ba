// Joins the part files of a finished download, in index order, into the
// output file: the only place that opens the output.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

constexpr std::size_t MergeBufferSize = 1 << 20;

std::int32_t MergeParts(const std::wstring& outputPath,
                        const std::wstring& partsDir,
                        std::uint64_t segmentCount) noexcept;

}  // namespace ostrel
