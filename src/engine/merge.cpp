#include "engine/merge.h"

#include "engine/held_files.h"
#include "engine/layout.h"
#include "ostrel.h"
#include "platform/win32_api.h"

namespace ostrel {

namespace {

// Without MOVEFILE_WRITE_THROUGH: the move must be one step, not durable
// at once, and a flush of the whole output would cost as much as the copy.
constexpr DWORD MergeMoveFlags = MOVEFILE_REPLACE_EXISTING;
// The probe after a part's last byte: one more byte is a part too long.
constexpr DWORD ProbeBytes = 1;

bool WriteAll(HANDLE output, const unsigned char* buffer, DWORD length) {
  DWORD written = 0;
  return WriteFile(output, buffer, length, &written, nullptr) != FALSE &&
         written == length;
}

bool SeekTo(HANDLE file, std::uint64_t offset) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<long long>(offset);
  return SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != FALSE;
}

// Read-only, and shared for reading only: no writer may change the part
// while it is copied.
Handle OpenPart(const std::wstring& path) {
  const HANDLE part =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return Handle(part != INVALID_HANDLE_VALUE ? part : nullptr);
}

// Only a file that stands at the output can be lost in a power cut right
// after the move.
bool OutputExists(const std::wstring& outputPath) {
  return GetFileAttributesW(outputPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

PartJoiner::PartJoiner(const std::wstring& partsDir,
                       std::uint64_t totalSize) noexcept
    : partsDir_(partsDir), totalSize_(totalSize), error_(ResultFileError) {
  try {
    mergePath_ = PartsDirEntry(partsDir, MergeFileName);
    buffer_.reset(new unsigned char[MergeBufferSize]);
  } catch (...) {
    // Out of memory: Finish reports it.
    return;
  }
  merged_ = CreateFreshHandle(mergePath_);
  if (merged_) error_ = ResultOk;
}

PartJoiner::~PartJoiner() {
  merged_.reset();
  if (!moved_ && !mergePath_.empty()) DeleteFileW(mergePath_.c_str());
}

// Copies exactly the segment's length of the part. A part of another
// length (short, long or empty) was not closed complete by a worker of
// this download: another program wrote it, or it was cut, and joining it
// would give a wrong file behind a success.
std::int32_t PartJoiner::CopyPart(std::uint64_t index) {
  const Segment segment = SegmentBounds(index, totalSize_);
  Handle part = OpenPart(PartFilePath(partsDir_, index));
  if (!part) return ResultPartMissing;
  if (!SeekTo(merged_.get(), segment.firstByte)) return ResultFileError;
  std::uint64_t left = segment.segmentLength;
  while (left != 0) {
    const DWORD want = left < MergeBufferSize ? static_cast<DWORD>(left)
                                              : DWORD{MergeBufferSize};
    DWORD read = 0;
    if (!ReadFile(part.get(), buffer_.get(), want, &read, nullptr)) {
      return ResultFileError;
    }
    if (read == 0) return ResultPartMissing;
    if (!WriteAll(merged_.get(), buffer_.get(), read)) return ResultFileError;
    left -= read;
  }
  DWORD more = 0;
  if (!ReadFile(part.get(), buffer_.get(), ProbeBytes, &more, nullptr)) {
    return ResultFileError;
  }
  if (more != 0) return ResultPartMissing;
  ++joinedParts_;
  joinedBytes_ += segment.segmentLength;
  return ResultOk;
}

// The part's copy fits beside everything the parts still need. When the
// free space is not known, the part waits: that costs time, never a part.
bool PartJoiner::RoomFor(std::uint64_t index, std::uint64_t partsToCome) const {
  if (partsToCome == 0) return true;
  ULARGE_INTEGER free;
  if (!GetDiskFreeSpaceExW(partsDir_.c_str(), &free, nullptr, nullptr)) {
    return false;
  }
  const std::uint64_t need =
      SegmentBounds(index, totalSize_).segmentLength + partsToCome;
  return need >= partsToCome && free.QuadPart >= need;
}

void PartJoiner::Join(std::uint64_t index, std::uint64_t partsToCome) noexcept {
  if (error_ != ResultOk) return;
  try {
    if (!RoomFor(index, partsToCome)) {
      waiting_.push_back(index);
      return;
    }
    error_ = CopyPart(index);
  } catch (...) {
    // Out of memory for the part's path or the waiting list.
    error_ = ResultFileError;
  }
}

// When the merge file is to replace an output, its data reaches the disk
// first: after a power cut NTFS may otherwise show the new file at its
// full length holding zeros, and the old one gone.
std::int32_t PartJoiner::Finish(const std::wstring& outputPath) noexcept {
  for (const std::uint64_t index : waiting_) Join(index, 0);
  if (error_ != ResultOk) return error_;
  // Every part once and nothing else: the merge file is the download.
  if (joinedParts_ != SegmentCount(totalSize_) || joinedBytes_ != totalSize_) {
    return ResultPartMissing;
  }
  if (OutputExists(outputPath) && !FlushFileBuffers(merged_.get())) {
    return ResultFileError;
  }
  if (!CloseHandle(merged_.release())) return ResultFileError;
  moved_ = RetryWhileHeld([this, &outputPath] {
    return MoveFileExW(mergePath_.c_str(), outputPath.c_str(),
                       MergeMoveFlags) != FALSE;
  });
  return moved_ ? ResultOk : ResultFileError;
}

std::int32_t MergeParts(const std::wstring& outputPath,
                        const std::wstring& partsDir,
                        std::uint64_t totalSize) noexcept {
  PartJoiner joiner(partsDir, totalSize);
  const std::uint64_t segmentCount = SegmentCount(totalSize);
  for (std::uint64_t index = 0; index < segmentCount && joiner.Joining();
       ++index) {
    joiner.Join(index, 0);
  }
  return joiner.Finish(outputPath);
}

}  // namespace ostrel
