// The probe's total parse agrees with strtoull on every text.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "engine/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::wstring text(data, data + size);
  const std::uint64_t total = ostrel::ParseTotal(text.c_str());
  // Only the characters the parse knows; strtoull's idea of white space
  // and digits may be wider in other locales.
  for (wchar_t c : text) {
    if (c >= 0x80) return 0;
  }
  errno = 0;
  const unsigned long long expected = std::wcstoull(text.c_str(), nullptr, 10);
  if (total != expected) std::abort();
  return 0;
}
