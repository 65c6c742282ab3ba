#include "engine/merge.h"

#include <cstdio>
#include <memory>

#include "engine/layout.h"
#include "ostrel.h"
#include "platform/file_path.h"
#include "platform/win32_api.h"

namespace ostrel {

namespace {

// Without MOVEFILE_WRITE_THROUGH: the move must be one step, not durable
// at once, and a flush of the whole output would cost as much as the copy.
constexpr DWORD MergeMoveFlags = MOVEFILE_REPLACE_EXISTING;

// Copies part to the end of output. An empty part is an error, and so is
// a read error inside the part: either would leave a short output behind
// a success.
bool AppendPart(std::FILE* part, std::FILE* output, unsigned char* buffer) {
  std::uint64_t copied = 0;
  for (;;) {
    const std::size_t read = std::fread(buffer, 1, MergeBufferSize, part);
    if (read != 0 && std::fwrite(buffer, 1, read, output) != read) {
      return false;
    }
    copied += read;
    if (read < MergeBufferSize) break;
  }
  return copied != 0 && !std::ferror(part) && !std::ferror(output);
}

std::int32_t AppendParts(std::FILE* output, const std::wstring& partsDir,
                         std::uint64_t segmentCount, unsigned char* buffer) {
  for (std::uint64_t index = 0; index < segmentCount; ++index) {
    File part(OpenFile(PartFilePath(partsDir, index), "rb"));
    if (!part) return ResultPartMissing;
    if (!AppendPart(part.get(), output, buffer)) return ResultFileError;
  }
  return ResultOk;
}

// The whole join into mergePath, closed; the file is closed on every way
// out, so the caller may delete it.
std::int32_t JoinParts(const std::wstring& mergePath,
                       const std::wstring& partsDir,
                       std::uint64_t segmentCount) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[MergeBufferSize]);
  File merged(CreateFreshFile(mergePath));
  if (!merged) return ResultFileError;
  const std::int32_t result =
      AppendParts(merged.get(), partsDir, segmentCount, buffer.get());
  if (result != ResultOk) return result;
  return std::fclose(merged.release()) == 0 ? ResultOk : ResultFileError;
}

std::int32_t JoinAndMove(const std::wstring& mergePath,
                         const std::wstring& outputPath,
                         const std::wstring& partsDir,
                         std::uint64_t segmentCount) noexcept {
  try {
    const std::int32_t result = JoinParts(mergePath, partsDir, segmentCount);
    if (result != ResultOk) return result;
  } catch (...) {
    // Out of memory for the buffer or a part path.
    return ResultFileError;
  }
  return MoveFileExW(mergePath.c_str(), outputPath.c_str(), MergeMoveFlags)
             ? ResultOk
             : ResultFileError;
}

}  // namespace

std::int32_t MergeParts(const std::wstring& outputPath,
                        const std::wstring& partsDir,
                        std::uint64_t segmentCount) noexcept {
  std::wstring mergePath;
  try {
    mergePath = PartsDirEntry(partsDir, MergeFileName);
  } catch (...) {
    return ResultFileError;
  }
  const std::int32_t result =
      JoinAndMove(mergePath, outputPath, partsDir, segmentCount);
  if (result != ResultOk) DeleteFileW(mergePath.c_str());
  return result;
}

}  // namespace ostrel
