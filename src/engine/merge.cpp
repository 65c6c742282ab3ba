#include "engine/merge.h"

#include <cstdio>
#include <memory>

#include "engine/held_files.h"
#include "engine/layout.h"
#include "ostrel.h"
#include "platform/file_path.h"
#include "platform/win32_api.h"

namespace ostrel {

namespace {

// Without MOVEFILE_WRITE_THROUGH: the move must be one step, not durable
// at once, and a flush of the whole output would cost as much as the copy.
constexpr DWORD MergeMoveFlags = MOVEFILE_REPLACE_EXISTING;

// How the copy of one part ended.
enum class PartCopy { Whole, WrongLength, Failed };

bool WriteAll(HANDLE output, const unsigned char* buffer, std::size_t length,
              std::uint64_t& written) {
  DWORD done = 0;
  const bool whole = WriteFile(output, buffer, static_cast<DWORD>(length),
                               &done, nullptr) != FALSE &&
                     done == length;
  written += done;
  return whole;
}

// Copies exactly length bytes of part to output. A part of another length
// (short, long or empty) was not closed complete by a worker of this
// download: another program wrote it, or it was cut, and joining it would
// give a wrong file behind a success.
PartCopy CopyPart(std::FILE* part, HANDLE output, std::uint64_t length,
                  unsigned char* buffer, std::uint64_t& written) {
  std::uint64_t left = length;
  while (left != 0) {
    const std::size_t want = left < MergeBufferSize
                                 ? static_cast<std::size_t>(left)
                                 : MergeBufferSize;
    const std::size_t read = std::fread(buffer, 1, want, part);
    if (read != 0 && !WriteAll(output, buffer, read, written)) {
      return PartCopy::Failed;
    }
    left -= read;
    if (read < want) break;
  }
  if (std::ferror(part)) return PartCopy::Failed;
  if (left != 0 || std::fgetc(part) != EOF) return PartCopy::WrongLength;
  return std::ferror(part) ? PartCopy::Failed : PartCopy::Whole;
}

std::int32_t AppendParts(HANDLE output, const std::wstring& partsDir,
                         std::uint64_t totalSize, unsigned char* buffer) {
  const std::uint64_t segmentCount = SegmentCount(totalSize);
  std::uint64_t written = 0;
  for (std::uint64_t index = 0; index < segmentCount; ++index) {
    File part(OpenFile(PartFilePath(partsDir, index), "rb"));
    if (!part) return ResultPartMissing;
    const Segment segment = SegmentBounds(index, totalSize);
    switch (
        CopyPart(part.get(), output, segment.segmentLength, buffer, written)) {
      case PartCopy::Whole:
        break;
      case PartCopy::WrongLength:
        return ResultPartMissing;
      case PartCopy::Failed:
        return ResultFileError;
    }
  }
  return written == totalSize ? ResultOk : ResultPartMissing;
}

// Only a file that stands at the output can be lost in a power cut right
// after the move.
bool OutputExists(const std::wstring& outputPath) {
  return GetFileAttributesW(outputPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The whole join into mergePath, closed; the file is closed on every way
// out, so the caller may delete it. When it is to replace an output, its
// data reaches the disk first: after a power cut NTFS may otherwise show
// the new file at its full length holding zeros, and the old one gone.
std::int32_t JoinParts(const std::wstring& mergePath,
                       const std::wstring& outputPath,
                       const std::wstring& partsDir, std::uint64_t totalSize) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[MergeBufferSize]);
  Handle merged = CreateFreshHandle(mergePath);
  if (!merged) return ResultFileError;
  const std::int32_t result =
      AppendParts(merged.get(), partsDir, totalSize, buffer.get());
  if (result != ResultOk) return result;
  if (OutputExists(outputPath) && !FlushFileBuffers(merged.get())) {
    return ResultFileError;
  }
  return CloseHandle(merged.release()) ? ResultOk : ResultFileError;
}

std::int32_t JoinAndMove(const std::wstring& mergePath,
                         const std::wstring& outputPath,
                         const std::wstring& partsDir,
                         std::uint64_t totalSize) noexcept {
  try {
    const std::int32_t result =
        JoinParts(mergePath, outputPath, partsDir, totalSize);
    if (result != ResultOk) return result;
  } catch (...) {
    // Out of memory for the buffer or a part path.
    return ResultFileError;
  }
  const bool moved = RetryWhileHeld([&mergePath, &outputPath] {
    return MoveFileExW(mergePath.c_str(), outputPath.c_str(), MergeMoveFlags) !=
           FALSE;
  });
  return moved ? ResultOk : ResultFileError;
}

}  // namespace

std::int32_t MergeParts(const std::wstring& outputPath,
                        const std::wstring& partsDir,
                        std::uint64_t totalSize) noexcept {
  std::wstring mergePath;
  try {
    mergePath = PartsDirEntry(partsDir, MergeFileName);
  } catch (...) {
    return ResultFileError;
  }
  const std::int32_t result =
      JoinAndMove(mergePath, outputPath, partsDir, totalSize);
  if (result != ResultOk) DeleteFileW(mergePath.c_str());
  return result;
}

}  // namespace ostrel
