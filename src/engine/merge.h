// Joins the part files of a download into the output file: part by part
// while the download runs, each at its own offset as soon as it is
// complete, then the checks and one move. The only place that writes the
// output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrel.h"
#include "platform/file_path.h"

namespace ostrel {

// Joining 64 warm 16 MiB parts under Wine on ext4 with ReadFile and
// WriteFile, 5 rounds: 0.37-0.42 s with 64 KiB, 0.35-0.40 s with 128 KiB,
// 0.34-0.37 s with 256 KiB and 512 KiB, 0.34-0.74 s with 1 MiB; cat of
// the parts took 0.34-0.38 s. The copy is the kernel's, and a buffer that
// stays in the cache between the read and the write keeps it cheap.
// 256 KiB is the smallest of the fastest.
constexpr std::size_t MergeBufferSize = std::size_t{256} << 10;

// The parts of a download of totalSize bytes are joined into MergeFileName
// inside the parts directory (so on the output's volume) and only a whole,
// closed result is moved over the output in one step: the output path
// holds the old file or the new one, never a fragment, whatever fails and
// wherever the process dies. A part joins only at exactly its segment's
// length; any other length, like a missing part, is ResultPartMissing.
class PartJoiner {
 public:
  // Creates the merge file. Nothing here fails the download at once: what
  // goes wrong is the result of Finish.
  PartJoiner(const std::wstring& partsDir, std::uint64_t totalSize) noexcept;
  // A merge file that did not replace the output is deleted.
  ~PartJoiner();
  PartJoiner(const PartJoiner&) = delete;
  PartJoiner& operator=(const PartJoiner&) = delete;

  // Copies part index, closed complete by its worker, to its segment's
  // offset in the merge file; each part once, and after a failure nothing.
  // partsToCome is what the download has still to write into parts: the
  // room they need is never taken, so a part that would take it waits for
  // Finish. A disk that is too small then fails the merge, as it would
  // have at the end, and never a part.
  void Join(std::uint64_t index, std::uint64_t partsToCome) noexcept;
  // Once every part is in: the parts that waited, the checks, the flush
  // and the move over outputPath.
  std::int32_t Finish(const std::wstring& outputPath) noexcept;
  // False once a part or the merge file has failed: later joins do nothing.
  bool Joining() const { return error_ == ResultOk; }

 private:
  std::int32_t CopyPart(std::uint64_t index);
  bool RoomFor(std::uint64_t index, std::uint64_t partsToCome) const;

  const std::wstring& partsDir_;
  const std::uint64_t totalSize_;
  std::wstring mergePath_;
  std::unique_ptr<unsigned char[]> buffer_;
  Handle merged_;
  std::int32_t error_;
  std::uint64_t joinedParts_ = 0;
  std::uint64_t joinedBytes_ = 0;
  std::vector<std::uint64_t> waiting_;
  bool moved_ = false;
};

// MergeParts takes the download's size (it once took the segment count;
// the merge benchmark builds older trees too and asks this).
constexpr bool MergeTakesTotalSize = true;
// The whole merge of a parts directory that holds every part: each part in
// index order, then PartJoiner::Finish.
std::int32_t MergeParts(const std::wstring& outputPath,
                        const std::wstring& partsDir,
                        std::uint64_t totalSize) noexcept;

}  // namespace ostrel
