// Times the DLL's merge step alone: the engine's own MergeParts, linked in
// from src/engine, joining a parts directory that already holds every part.
// No probe, no resume check, no WinHTTP.
//
//   merge_bench OUT COUNT
//
// Joins OUT.parts\part_0 .. part_<COUNT-1>, each a whole segment, into OUT and
// prints "result <code>" and "elapsed S"; exits with the result code.
#include <windows.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "engine/layout.h"
#include "engine/merge.h"

// Trees from before MergeTakesTotalSize: the merge took the segment count.
// Qualified lookup takes the engine's own constant where there is one.
namespace ostrel {
namespace older_trees {
constexpr bool MergeTakesTotalSize = false;
}  // namespace older_trees
using namespace older_trees;
}  // namespace ostrel

int wmain(int argc, wchar_t** argv) {
  wchar_t* end = nullptr;
  const std::uint64_t count = argc == 3 ? std::wcstoull(argv[2], &end, 10) : 0;
  if (argc != 3 || end == argv[2] || *end != L'\0' || count == 0) {
    std::fprintf(stderr, "usage: merge_bench OUT COUNT\n");
    return 2;
  }
  const std::wstring output = argv[1];
  const std::wstring partsDir = ostrel::PartsDirFor(output);

  LARGE_INTEGER frequency;
  LARGE_INTEGER start;
  LARGE_INTEGER stop;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const std::uint64_t size =
      ostrel::MergeTakesTotalSize ? count * ostrel::SegmentSize : count;
  const std::int32_t result = ostrel::MergeParts(output, partsDir, size);
  QueryPerformanceCounter(&stop);

  const double seconds = static_cast<double>(stop.QuadPart - start.QuadPart) /
                         static_cast<double>(frequency.QuadPart);
  std::printf("result %" PRId32 "\n", result);
  std::printf("elapsed %.3f\n", seconds);
  return result;
}
