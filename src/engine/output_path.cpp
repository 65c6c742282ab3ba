#include "engine/output_path.h"

#include "platform/win32_api.h"

namespace ostrel {

namespace {

// A current directory that grows between the two calls asks for one more.
constexpr int FullPathRounds = 3;
constexpr wchar_t DriveSeparator = L':';
constexpr std::size_t DriveRootChars = 3;  // "C:\"

bool StartsWith(const std::wstring& text, const wchar_t* start) {
  return text.compare(0, std::char_traits<wchar_t>::length(start), start) == 0;
}

bool IsDriveAbsolute(const std::wstring& path) {
  return path.size() >= DriveRootChars && path[1] == DriveSeparator &&
         path[2] == PartFileSeparator;
}

}  // namespace

std::wstring FullOutputPath(const wchar_t* outputPath) {
  const std::wstring path = outputPath;
  if (path.empty()) return std::wstring();
  if (StartsWith(path, LongPathPrefix)) return path;
  DWORD needed = GetFullPathNameW(outputPath, 0, nullptr, nullptr);
  for (int round = 0; round < FullPathRounds && needed != 0; ++round) {
    std::wstring full(needed, L'\0');
    const DWORD written =
        GetFullPathNameW(outputPath, needed, full.data(), nullptr);
    if (written == 0) break;
    if (written < needed) {
      full.resize(written);
      return LongPathForm(full);
    }
    needed = written;
  }
  return std::wstring();
}

std::wstring LongPathForm(const std::wstring& fullPath) {
  if (fullPath.size() + LongestPartsEntryChars < MAX_PATH ||
      StartsWith(fullPath, LongPathPrefix) ||
      StartsWith(fullPath, DevicePrefix)) {
    return fullPath;
  }
  if (StartsWith(fullPath, UncStart)) {
    return LongUncPrefix +
           fullPath.substr(sizeof UncStart / sizeof(wchar_t) - 1);
  }
  if (IsDriveAbsolute(fullPath)) return LongPathPrefix + fullPath;
  return fullPath;
}

}  // namespace ostrel
