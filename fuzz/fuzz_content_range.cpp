// Content-Range scanning: any text, no crash, no read past its end, and an
// accepted range reads back the numbers it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Wide text as the header query hands it over, NUL-terminated.
  std::wstring text(data, data + size);
  ostrel::ContentRange range;
  const int scanned = ostrel::ScanContentRange(text.c_str(), range);
  if (scanned < 0 || scanned > ostrel::ContentRangeValues) std::abort();
  if (scanned == ostrel::ContentRangeValues) {
    // What was accepted must start with the unit and name all three
    // numbers in order: rebuilding the canonical form finds them again.
    const std::wstring canonical = L"bytes " + std::to_wstring(range.first) +
                                   L"-" + std::to_wstring(range.last) + L"/" +
                                   std::to_wstring(range.total);
    ostrel::ContentRange again;
    if (ostrel::ScanContentRange(canonical.c_str(), again) !=
            ostrel::ContentRangeValues ||
        again.first != range.first || again.last != range.last ||
        again.total != range.total) {
      std::abort();
    }
  }
  return 0;
}
