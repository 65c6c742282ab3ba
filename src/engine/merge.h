// Joins the part files of a finished download, in index order, into the
// output file: the only place that writes the output.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

// Joining 64 warm 16 MiB parts under Wine on ext4, the copy took 0.38-0.40 s
// with 64 to 256 KiB, 0.53 s with 1 MiB and more with 4 MiB, and the larger
// buffers slowed down twice as much on a loaded machine: the copy is the
// kernel's, and a buffer that stays in the cache between the read and the
// write keeps it cheap. 64 KiB is the smallest of the fastest.
constexpr std::size_t MergeBufferSize = std::size_t{64} << 10;

// The parts of a download of totalSize bytes are joined into MergeFileName
// inside the parts directory (so on the output's volume) and only a whole,
// closed result is moved over the output in one step: the output path
// holds the old file or the new one, never a fragment, whatever fails and
// wherever the process dies. A part joins only at exactly its segment's
// length; any other length, like a missing part, is ResultPartMissing.
// MergeParts takes the download's size (it once took the segment count;
// the merge benchmark builds older trees too and asks this).
constexpr bool MergeTakesTotalSize = true;
std::int32_t MergeParts(const std::wstring& outputPath,
                        const std::wstring& partsDir,
                        std::uint64_t totalSize) noexcept;

}  // namespace ostrel
