// The probe's total parse agrees with strtoull on every text that holds an
// unsigned total of at most 64 bits, and gives 0 (no total) for the rest.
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
  unsigned long long expected = std::wcstoull(text.c_str(), nullptr, 10);
  const std::size_t sign = text.find_first_not_of(L" \t\n\v\f\r");
  if (errno == ERANGE || (sign != std::wstring::npos && text[sign] == L'-')) {
    expected = 0;
  }
  if (total != expected) std::abort();
  return 0;
}
