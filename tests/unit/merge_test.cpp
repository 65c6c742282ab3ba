// The merge of part files into the output: every outcome, that the output
// is the old file or the whole new one and never a fragment, and that the
// part files stay as they were.
#include "engine/merge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/test_support.h"
#include "ostrel.h"

namespace {

using fakes::MiB;

// What stands at a part's path before the merge.
struct PartOnDisk {
  enum Kind { File, Missing, Directory } kind = File;
  std::string bytes;
};

PartOnDisk Bytes(std::string bytes) {
  return {PartOnDisk::File, std::move(bytes)};
}
const PartOnDisk MissingPart{PartOnDisk::Missing, ""};
const PartOnDisk DirectoryPart{PartOnDisk::Directory, ""};

struct MergeCase {
  const char* name;
  std::vector<PartOnDisk> parts;  // part_0, part_1, ... on disk
  std::uint64_t segmentCount;
  std::int32_t result;
  std::string output;  // the output afterwards
};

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

  std::int32_t Merge(const std::wstring& output, std::uint64_t count) {
    return ostrel::MergeParts(output, dir_.W("out.bin.parts"), count);
  }

  static void WriteBytes(const std::filesystem::path& path,
                         const std::string& bytes) {
    fakes::WriteBytes(path, bytes);
  }

  fakes::ScratchDir dir_;
};

const std::string Old(5 * MiB, 'o');

TEST_F(MergeTest, OutcomeTable) {
  const std::string big0 = fakes::PatternBytes(0, MiB + 3);
  // exactly a buffer
  const std::string big1 = fakes::PatternBytes(5, ostrel::MergeBufferSize);
  const std::string big2 = fakes::PatternBytes(9, 2 * MiB);
  const std::vector<MergeCase> cases = {
      {"all parts in index order",
       {Bytes("alpha"), Bytes("beta-"), Bytes("gamma!!")},
       3,
       ResultOk,
       "alphabeta-gamma!!"},
      {"parts across buffer boundaries",
       {Bytes(big0), Bytes(big1), Bytes(big2)},
       3,
       ResultOk,
       big0 + big1 + big2},
      {"part sizes are not checked",
       {Bytes("x"), Bytes(std::string(3000, 'y'))},
       2,
       ResultOk,
       "x" + std::string(3000, 'y')},
      {"no segments: an empty output replaces the old one",
       {Bytes("left over")},
       0,
       ResultOk,
       ""},
      {"parts beyond the count are not read",
       {Bytes("one"), Bytes("two"), Bytes("stale"), Bytes("stale too")},
       2,
       ResultOk,
       "onetwo"},
      {"part 0 missing", {MissingPart, Bytes("b")}, 2, ResultPartMissing, Old},
      {"part 2 missing",
       {Bytes("p0"), Bytes("p1"), MissingPart, Bytes("p3")},
       4,
       ResultPartMissing,
       Old},
      {"part 1 empty",
       {Bytes("p0"), Bytes(""), Bytes("p2")},
       3,
       ResultFileError,
       Old},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(PartsDir());
    Lay(c.parts);
    // An existing output longer than anything merged here: a success
    // replaces it whole, a failure leaves it as it was.
    WriteBytes(dir_ / "out.bin", Old);

    EXPECT_EQ(Merge(dir_.W("out.bin"), c.segmentCount), c.result);
    const std::string output = fakes::ReadBytes(dir_ / "out.bin");
    EXPECT_EQ(output.size(), c.output.size());
    EXPECT_TRUE(output == c.output);
    ExpectPartsUnchanged(c.parts);
    ExpectNoMergeFile();
  }
}

// A directory cannot be opened as a file on Windows, so the merge meets it
// as a part that cannot be opened; the native file layer must do the same.
TEST_F(MergeTest, PartThatIsADirectoryIsMissing) {
  const std::vector<PartOnDisk> parts = {Bytes("p0"), DirectoryPart,
                                         Bytes("p2")};
  Lay(parts);
  EXPECT_EQ(Merge(dir_.W("out.bin"), 3), ResultPartMissing);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin"));
  ExpectPartsUnchanged(parts);
  ExpectNoMergeFile();
}

TEST_F(MergeTest, NewOutputFileIsCreated) {
  Lay({Bytes("abc")});
  EXPECT_EQ(Merge(dir_.W("fresh.bin"), 1), ResultOk);
  EXPECT_EQ(fakes::ReadBytes(dir_ / "fresh.bin"), "abc");
}

TEST_F(MergeTest, OutputThatIsADirectoryIsLeftAlone) {
  const std::vector<PartOnDisk> parts = {Bytes("abc"), Bytes("def")};
  Lay(parts);
  std::filesystem::create_directory(dir_ / "out.bin");
  WriteBytes(dir_ / "out.bin" / "inside", "keep");
  EXPECT_EQ(Merge(dir_.W("out.bin"), 2), ResultFileError);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "out.bin"));
  EXPECT_EQ(fakes::ReadBytes(dir_ / "out.bin" / "inside"), "keep");
  ExpectPartsUnchanged(parts);
  ExpectNoMergeFile();
}

TEST_F(MergeTest, OutputThatCannotBeReplacedIsAFileError) {
  const std::vector<PartOnDisk> parts = {Bytes("abc")};
  Lay(parts);
  EXPECT_EQ(Merge(dir_.W("no-such-dir/out.bin"), 1), ResultFileError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-dir"));
  ExpectPartsUnchanged(parts);
  ExpectNoMergeFile();
}

// What a merge killed half-way leaves behind is overwritten, never joined.
TEST_F(MergeTest, LeftoverMergeFileIsReplaced) {
  const std::vector<PartOnDisk> parts = {Bytes("abc"), Bytes("def")};
  Lay(parts);
  WriteBytes(PartsDir() / "merged.tmp", std::string(3 * MiB, 'l'));
  WriteBytes(dir_ / "out.bin", Old);
  EXPECT_EQ(Merge(dir_.W("out.bin"), 2), ResultOk);
  EXPECT_EQ(fakes::ReadBytes(dir_ / "out.bin"), "abcdef");
  ExpectPartsUnchanged(parts);
  ExpectNoMergeFile();
}

struct FullDiskCase {
  const char* name;
  std::vector<PartOnDisk> parts;
};

TEST_F(MergeTest, FullDiskIsAFileError) {
  const std::vector<FullDiskCase> cases = {
      // Small parts stay in the stream's buffer: the final close fails.
      {"final close fails", {Bytes("tiny"), Bytes("parts")}},
      // A large part fails while it is appended.
      {"append fails", {Bytes(fakes::PatternBytes(0, 3 * MiB)), Bytes("x")}},
  };
  for (const FullDiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(PartsDir());
    Lay(c.parts);
    WriteBytes(dir_ / "out.bin", Old);
    {
      const fakes::FileSizeLimit fullDisk(0);
      EXPECT_EQ(Merge(dir_.W("out.bin"), c.parts.size()), ResultFileError);
    }
    EXPECT_TRUE(fakes::ReadBytes(dir_ / "out.bin") == Old);
    ExpectPartsUnchanged(c.parts);
    ExpectNoMergeFile();
  }
}

}  // namespace
