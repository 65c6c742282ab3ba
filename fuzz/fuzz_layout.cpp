// Segment layout for any size: segments tile the file exactly, every one
// but the last is full, and part names are the decimal index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2 * sizeof(std::uint64_t)) return 0;
  std::uint64_t totalSize = 0;
  std::uint64_t pick = 0;
  std::memcpy(&totalSize, data, sizeof totalSize);
  std::memcpy(&pick, data + sizeof totalSize, sizeof pick);

  const std::uint64_t count = ostrel::SegmentCount(totalSize);
  if (totalSize == 0) {
    if (count != 0) std::abort();
    return 0;
  }
  // count segments cover totalSize: (count - 1) full ones and a last one
  // of 1 to SegmentSize bytes.
  const std::uint64_t index = pick % count;
  const ostrel::Segment segment = ostrel::SegmentBounds(index, totalSize);
  if (segment.firstByte != index * ostrel::SegmentSize) std::abort();
  if (segment.lastByte < segment.firstByte) std::abort();
  if (segment.lastByte > totalSize - 1) std::abort();
  if (segment.segmentLength != segment.lastByte - segment.firstByte + 1) {
    std::abort();
  }
  const bool last = index == count - 1;
  if (!last && segment.segmentLength != ostrel::SegmentSize) std::abort();
  if (last && segment.lastByte != totalSize - 1) std::abort();
  if (segment.segmentLength == 0 ||
      segment.segmentLength > ostrel::SegmentSize) {
    std::abort();
  }
  if (ostrel::PartFilePath(L"d.parts", index) !=
      L"d.parts\\part_" + std::to_wstring(index)) {
    std::abort();
  }
  return 0;
}
