// Scenarios: the size probe, GetRemoteFileSizeW.
#include "scenarios.h"

namespace driver {
namespace {

// size_untouched is 1 when the call left the caller's variable alone, which a printed size of 0
// could not show.
void PutSizeResult(int32_t result, uint64_t size) {
  PutInt("result", result);
  PutU64("size", size);
  PutInt("size_untouched", size == kSizeSentinel);
}

}  // namespace

int ScenarioSize(Library &lib, const Args &args) {
  uint64_t size = 0;
  int32_t result = lib.api.GetRemoteFileSizeW(args[0].c_str(), &size);
  PutInt("result", result);
  PutU64("size", size);
  return 0;
}

// Differs from ScenarioSize in the starting value, which reveals whether a failed probe writes to
// the size.
int ScenarioSizeSentinel(Library &lib, const Args &args) {
  uint64_t size = kSizeSentinel;
  int32_t result = lib.api.GetRemoteFileSizeW(args[0].c_str(), &size);
  PutSizeResult(result, size);
  return 0;
}

int ScenarioSizeNullUrl(Library &lib, const Args &) {
  uint64_t size = kSizeSentinel;
  int32_t result = lib.api.GetRemoteFileSizeW(nullptr, &size);
  PutSizeResult(result, size);
  return 0;
}

// With no place to store the size, the result code is all there is to report.
int ScenarioSizeNullSize(Library &lib, const Args &args) {
  PutInt("result", lib.api.GetRemoteFileSizeW(args[0].c_str(), nullptr));
  return 0;
}

}  // namespace driver
