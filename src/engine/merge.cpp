#include "engine/merge.h"

#include <cstdio>
#include <memory>
#include <new>

#include "engine/layout.h"
#include "ostrel.h"
#include "platform/file_path.h"

namespace ostrel {

namespace {

// Closes the file when the merge is left early, whatever the result.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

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

}  // namespace

std::int32_t MergeParts(const std::wstring& outputPath,
                        const std::wstring& partsDir,
                        std::uint64_t segmentCount) noexcept {
  try {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[MergeBufferSize]);
    File output(OpenFile(outputPath, "wb"));
    if (!output) return ResultFileError;
    const std::int32_t result =
        AppendParts(output.get(), partsDir, segmentCount, buffer.get());
    if (result != ResultOk) return result;
    return std::fclose(output.release()) == 0 ? ResultOk : ResultFileError;
  } catch (...) {
    // Out of memory for the buffer or a part path.
    return ResultFileError;
  }
}

}  // namespace ostrel
