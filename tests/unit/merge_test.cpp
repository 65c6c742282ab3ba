// The merge of part files into the output: every outcome, that the output
// is the old file or the whole new one and never a fragment, that only
// parts of exactly their segment's length are joined, that the part files
// stay as they were, and the move's retries and flush.
#include "engine/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/kernel_script.h"
#include "fakes/test_support.h"
#include "ostrel.h"

namespace {

using fakes::KernelCall;
using fakes::MiB;
using fakes::S;

// What stands at a part's path before the merge.
struct PartOnDisk {
  enum Kind { File, Missing, Directory } kind = File;
  std::string bytes;
};

PartOnDisk Bytes(std::string bytes) {
  return {PartOnDisk::File, std::move(bytes)};
}
// Segment `index` of a download of `total` pattern bytes, as a worker
// leaves it, with `extra` bytes more of the pattern or -extra fewer.
PartOnDisk Seg(std::uint64_t index, std::uint64_t total,
               std::int64_t extra = 0) {
  const ostrel::Segment segment = ostrel::SegmentBounds(index, total);
  return Bytes(fakes::PatternBytes(
      segment.firstByte,
      static_cast<std::uint64_t>(
          static_cast<std::int64_t>(segment.segmentLength) + extra)));
}
const PartOnDisk MissingPart{PartOnDisk::Missing, ""};
const PartOnDisk DirectoryPart{PartOnDisk::Directory, ""};

struct MergeCase {
  const char* name;
  std::vector<PartOnDisk> parts;  // part_0, part_1, ... on disk
  std::uint64_t totalSize;
  std::int32_t result;
  std::string output;  // the output afterwards
};

const std::string Old(5 * MiB, 'o');

class MergeTest : public ::testing::Test {
 protected:
  std::filesystem::path PartsDir() const { return dir_ / "out.bin.parts"; }
  std::filesystem::path Part(std::size_t index) const {
    return PartsDir() / ("part_" + std::to_string(index));
  }

  void Lay(const std::vector<PartOnDisk>& parts) {
    std::filesystem::create_directory(PartsDir());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].kind == PartOnDisk::File)
        WriteBytes(Part(i), parts[i].bytes);
      if (parts[i].kind == PartOnDisk::Directory) {
        std::filesystem::create_directory(Part(i));
      }
    }
  }

  // Every part is still there, as it was laid.
  void ExpectPartsUnchanged(const std::vector<PartOnDisk>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      switch (parts[i].kind) {
        case PartOnDisk::File:
          EXPECT_EQ(fakes::ReadBytes(Part(i)), parts[i].bytes);
          break;
        case PartOnDisk::Missing:
          EXPECT_FALSE(std::filesystem::exists(Part(i)));
          break;
        case PartOnDisk::Directory:
          EXPECT_TRUE(std::filesystem::is_directory(Part(i)));
          break;
      }
    }
  }

  // The merge's own file is gone after every result.
  void ExpectNoMergeFile() {
    EXPECT_FALSE(std::filesystem::exists(PartsDir() / "merged.tmp"));
  }

  std::int32_t Merge(const std::wstring& output, std::uint64_t totalSize) {
    return ostrel::MergeParts(output, dir_.W("out.bin.parts"), totalSize);
  }

  // Lays the parts and an old output, merges, and checks what stands after.
  void Check(const MergeCase& c) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(PartsDir());
    Lay(c.parts);
    // An existing output longer than anything small merged here: a success
    // replaces it whole, a failure leaves it as it was.
    WriteBytes(dir_ / "out.bin", Old);

    EXPECT_EQ(Merge(dir_.W("out.bin"), c.totalSize), c.result);
    const std::string output = fakes::ReadBytes(dir_ / "out.bin");
    EXPECT_EQ(output.size(), c.output.size());
    EXPECT_TRUE(output == c.output);
    ExpectPartsUnchanged(c.parts);
    ExpectNoMergeFile();
  }

  static void WriteBytes(const std::filesystem::path& path,
                         const std::string& bytes) {
    fakes::WriteBytes(path, bytes);
  }

  fakes::ScratchDir dir_;
};

TEST_F(MergeTest, OutcomeTable) {
  const std::uint64_t three = 2 * S + 7;
  // The last part a buffer and a little.
  const std::uint64_t acrossBuffers = S + ostrel::MergeBufferSize + 3;
  const std::vector<MergeCase> cases = {
      {"all parts in index order",
       {Seg(0, three), Seg(1, three), Seg(2, three)},
       three,
       ResultOk,
       fakes::PatternBytes(0, three)},
      {"a last part across buffer boundaries",
       {Seg(0, acrossBuffers), Seg(1, acrossBuffers)},
       acrossBuffers,
       ResultOk,
       fakes::PatternBytes(0, acrossBuffers)},
      {"one short segment", {Bytes("alpha")}, 5, ResultOk, "alpha"},
      {"no segments: an empty output replaces the old one",
       {Bytes("left over")},
       0,
       ResultOk,
       ""},
      {"parts beyond the count are not read",
       {Bytes("one"), Bytes("stale"), Bytes("stale too")},
       3,
       ResultOk,
       "one"},
      {"part 0 missing",
       {MissingPart, Seg(1, S + 1)},
       S + 1,
       ResultPartMissing,
       Old},
      {"part 2 missing",
       {Seg(0, three), Seg(1, three), MissingPart, Bytes("p3")},
       three,
       ResultPartMissing,
       Old},
  };
  for (const MergeCase& c : cases) Check(c);
}

// Only a part of exactly its segment's length is one that a worker of
// this download closed complete; any other is not joined.
TEST_F(MergeTest, PartOfAnotherLengthIsMissing) {
  const std::uint64_t total = 2 * S + 5;
  const std::vector<MergeCase> cases = {
      {"first part one byte short",
       {Seg(0, total, -1), Seg(1, total), Seg(2, total)},
       total,
       ResultPartMissing,
       Old},
      {"middle part one byte short",
       {Seg(0, total), Seg(1, total, -1), Seg(2, total)},
       total,
       ResultPartMissing,
       Old},
      {"middle part one byte long",
       {Seg(0, total), Seg(1, total, 1), Seg(2, total)},
       total,
       ResultPartMissing,
       Old},
      {"middle part empty",
       {Seg(0, total), Bytes(""), Seg(2, total)},
       total,
       ResultPartMissing,
       Old},
      {"last part short",
       {Seg(0, total), Seg(1, total), Seg(2, total, -1)},
       total,
       ResultPartMissing,
       Old},
      {"last part long",
       {Seg(0, total), Seg(1, total), Seg(2, total, 1)},
       total,
       ResultPartMissing,
       Old},
      {"a whole segment where the last part is short",
       {Seg(0, total), Seg(1, total), Seg(1, total)},
       total,
       ResultPartMissing,
       Old},
      {"the only part empty", {Bytes("")}, 5, ResultPartMissing, Old},
  };
  for (const MergeCase& c : cases) Check(c);
}

// A directory cannot be opened as a file on Windows, so the merge meets it
// as a part that cannot be opened; the native file layer must do the same.
TEST_F(MergeTest, PartThatIsADirectoryIsMissing) {
  const std::uint64_t total = 2 * S + 2;
  const std::vector<PartOnDisk> parts = {Seg(0, total), DirectoryPart,
                                         Seg(2, total)};
  Lay(parts);
  EXPECT_EQ(Merge(dir_.W("out.bin"), total), ResultPartMissing);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin"));
  ExpectPartsUnchanged(parts);
  ExpectNoMergeFile();
}

TEST_F(MergeTest, NewOutputFileIsCreated) {
  Lay({Bytes("abc")});
  EXPECT_EQ(Merge(dir_.W("fresh.bin"), 3), ResultOk);
  EXPECT_EQ(fakes::ReadBytes(dir_ / "fresh.bin"), "abc");
}

TEST_F(MergeTest, OutputThatIsADirectoryIsLeftAlone) {
  const std::vector<PartOnDisk> parts = {Bytes("abcdef")};
  Lay(parts);
  std::filesystem::create_directory(dir_ / "out.bin");
  WriteBytes(dir_ / "out.bin" / "inside", "keep");
  EXPECT_EQ(Merge(dir_.W("out.bin"), 6), ResultFileError);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "out.bin"));
  EXPECT_EQ(fakes::ReadBytes(dir_ / "out.bin" / "inside"), "keep");
  ExpectPartsUnchanged(parts);
  ExpectNoMergeFile();
}

TEST_F(MergeTest, OutputThatCannotBeReplacedIsAFileError) {
  const std::vector<PartOnDisk> parts = {Bytes("abc")};
  Lay(parts);
  EXPECT_EQ(Merge(dir_.W("no-such-dir/out.bin"), 3), ResultFileError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-dir"));
  ExpectPartsUnchanged(parts);
  ExpectNoMergeFile();
}

// What a merge killed half-way leaves behind is overwritten, never joined.
TEST_F(MergeTest, LeftoverMergeFileIsReplaced) {
  const std::uint64_t total = S + 3;
  const std::vector<PartOnDisk> parts = {Seg(0, total), Seg(1, total)};
  Lay(parts);
  WriteBytes(PartsDir() / "merged.tmp", std::string(3 * MiB, 'l'));
  WriteBytes(dir_ / "out.bin", Old);
  EXPECT_EQ(Merge(dir_.W("out.bin"), total), ResultOk);
  EXPECT_TRUE(fakes::HoldsPattern(dir_ / "out.bin", 0, total));
  ExpectPartsUnchanged(parts);
  ExpectNoMergeFile();
}

struct FullDiskCase {
  const char* name;
  std::vector<PartOnDisk> parts;
  std::uint64_t totalSize;
};

TEST_F(MergeTest, FullDiskIsAFileError) {
  const std::vector<FullDiskCase> cases = {
      {"a small part", {Bytes("tiny")}, 4},
      {"a large part", {Bytes(fakes::PatternBytes(0, 3 * MiB))}, 3 * MiB},
  };
  for (const FullDiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(PartsDir());
    Lay(c.parts);
    WriteBytes(dir_ / "out.bin", Old);
    {
      const fakes::FileSizeLimit fullDisk(0);
      EXPECT_EQ(Merge(dir_.W("out.bin"), c.totalSize), ResultFileError);
    }
    EXPECT_TRUE(fakes::ReadBytes(dir_ / "out.bin") == Old);
    ExpectPartsUnchanged(c.parts);
    ExpectNoMergeFile();
  }
}

// --- The move and the flush, through the kernel layer ---

struct HeldMoveCase {
  const char* name;
  std::vector<DWORD> errors;  // the first moves fail with these
  DWORD then;                 // and every later one with this
  std::int32_t result;
  std::size_t moves;
};

// A scanner or an indexer that opens the merged file right after it is
// closed holds it for a moment; the move waits for it a little.
TEST_F(MergeTest, MoveHeldForAMomentIsRetried) {
  const std::vector<HeldMoveCase> cases = {
      {"two sharing violations",
       {ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
       0,
       ResultOk,
       3},
      {"access denied, then a sharing violation",
       {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION},
       0,
       ResultOk,
       3},
      {"held for good", {}, ERROR_SHARING_VIOLATION, ResultFileError, 6},
      {"denied for good", {}, ERROR_ACCESS_DENIED, ResultFileError, 6},
      {"another error is not retried", {}, ERROR_DISK_FULL, ResultFileError, 1},
  };
  const std::vector<PartOnDisk> parts = {Bytes("new file")};
  for (const HeldMoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(PartsDir());
    Lay(parts);
    WriteBytes(dir_ / "out.bin", Old);
    fakes::KernelScript kernel;
    kernel.Fail(KernelCall::MoveFileEx, "merged.tmp", c.errors, c.then);

    EXPECT_EQ(Merge(dir_.W("out.bin"), 8), c.result);
    EXPECT_EQ(kernel.Count(KernelCall::MoveFileEx, "merged.tmp"), c.moves);
    EXPECT_TRUE(fakes::ReadBytes(dir_ / "out.bin") ==
                (c.result == ResultOk ? "new file" : Old));
    ExpectPartsUnchanged(parts);
    ExpectNoMergeFile();
  }
}

// A file that replaces an output reaches the disk before the move, so that
// a power cut cannot leave the new name on data that never got there; with
// no output there is nothing to lose and no flush to wait for.
TEST_F(MergeTest, MergedFileIsFlushedBeforeItReplacesAnOutput) {
  const std::vector<PartOnDisk> parts = {Bytes("new file")};
  for (const bool outputExists : {true, false}) {
    SCOPED_TRACE(outputExists ? "an output exists" : "no output");
    std::filesystem::remove_all(PartsDir());
    std::filesystem::remove(dir_ / "out.bin");
    Lay(parts);
    if (outputExists) WriteBytes(dir_ / "out.bin", Old);
    fakes::KernelScript kernel;

    EXPECT_EQ(Merge(dir_.W("out.bin"), 8), ResultOk);
    std::vector<KernelCall> calls = kernel.CallsOn("merged.tmp");
    calls.erase(std::remove(calls.begin(), calls.end(), KernelCall::WriteFile),
                calls.end());
    const std::vector<KernelCall> flushed = {
        KernelCall::DeleteFile, KernelCall::CreateFile,
        KernelCall::FlushFileBuffers, KernelCall::MoveFileEx};
    const std::vector<KernelCall> unflushed = {
        KernelCall::DeleteFile, KernelCall::CreateFile, KernelCall::MoveFileEx};
    EXPECT_EQ(calls, outputExists ? flushed : unflushed);
    EXPECT_EQ(fakes::ReadBytes(dir_ / "out.bin"), "new file");
    ExpectNoMergeFile();
    // The parts are never flushed.
    EXPECT_EQ(kernel.Count(KernelCall::FlushFileBuffers, "part_0"), 0u);
  }
}

TEST_F(MergeTest, FailedFlushKeepsTheOldOutput) {
  const std::vector<PartOnDisk> parts = {Bytes("new file")};
  Lay(parts);
  WriteBytes(dir_ / "out.bin", Old);
  fakes::KernelScript kernel;
  kernel.Fail(KernelCall::FlushFileBuffers, "merged.tmp", {}, ERROR_DISK_FULL);

  EXPECT_EQ(Merge(dir_.W("out.bin"), 8), ResultFileError);
  EXPECT_EQ(kernel.Count(KernelCall::MoveFileEx, "merged.tmp"), 0u);
  EXPECT_TRUE(fakes::ReadBytes(dir_ / "out.bin") == Old);
  ExpectPartsUnchanged(parts);
  ExpectNoMergeFile();
}

}  // namespace
