// The output path made full once: the native stand-in's joining with the
// current directory, the "\\?\" form for long paths, and paths that are
// taken as they stand.
#include "engine/output_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/test_support.h"

namespace {

struct LongPathCase {
  const char* name;
  std::wstring path;
  std::wstring form;
};

// The longest full path that is used as it stands: one more character and
// a part name of the largest index would reach MAX_PATH.
constexpr std::size_t LongestPlainChars =
    MAX_PATH - 1 - ostrel::LongestPartsEntryChars;

TEST(LongPathForm, PrefixOnlyWhereADerivedNameReachesMaxPath) {
  const std::wstring drive = L"C:\\dl\\";
  const std::wstring share = L"\\\\server\\share\\";
  const auto fill = [](const std::wstring& start, std::size_t length) {
    return start + std::wstring(length - start.size(), L'a');
  };
  const std::wstring longest = fill(drive, LongestPlainChars);
  const std::wstring oneMore = fill(drive, LongestPlainChars + 1);
  const std::wstring longShare = fill(share, 400);
  const std::vector<LongPathCase> cases = {
      {"short", L"C:\\dl\\f.bin", L"C:\\dl\\f.bin"},
      {"longest plain", longest, longest},
      {"one character more", oneMore, L"\\\\?\\" + oneMore},
      {"a share", longShare, L"\\\\?\\UNC\\" + longShare.substr(2)},
      {"prefixed already", L"\\\\?\\" + oneMore, L"\\\\?\\" + oneMore},
      {"a device path", fill(L"\\\\.\\", 300), fill(L"\\\\.\\", 300)},
      {"no Windows path", fill(L"/tmp/", 300), fill(L"/tmp/", 300)},
  };
  for (const LongPathCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ostrel::LongPathForm(c.path), c.form);
  }
  // Every name a download makes after the longest plain path fits.
  EXPECT_LT(longest.size() +
                std::wstring(L".parts\\part_18446744073709551615").size(),
            std::size_t{MAX_PATH});
}

TEST(FullOutputPath, RelativePathsJoinTheCurrentDirectory) {
  fakes::ScratchDir dir;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::wstring relative = ostrel::FullOutputPath(L"sub\\..\\out.bin");
  const std::wstring dotted = ostrel::FullOutputPath(L"out.bin. .");
  const std::wstring empty = ostrel::FullOutputPath(L"");
  std::filesystem::current_path(before);
  EXPECT_EQ(relative, dir.W("out.bin"));
  EXPECT_EQ(dotted, dir.W("out.bin"));
  EXPECT_EQ(empty, L"");
  EXPECT_EQ(ostrel::FullOutputPath(dir.W("a/b.bin").c_str()), dir.W("a/b.bin"));
  // The prefix says: take the path as it stands, unresolved.
  EXPECT_EQ(ostrel::FullOutputPath(L"\\\\?\\C:\\a\\..\\b."),
            L"\\\\?\\C:\\a\\..\\b.");
}

}  // namespace
