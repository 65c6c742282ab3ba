// Character classes and digit arithmetic shared by the header parsers. Only
// ASCII counts: the headers are ASCII, and the host's locale plays no part.
#pragma once

#include <cstdint>
#include <limits>

namespace ostrel {

inline bool IsSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' ||
         c == L'\r';
}

inline bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

inline wchar_t AsciiLower(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// value = value * 10 + digit; false, with value unchanged, when the result
// would not fit 64 bits.
inline bool AppendDigit(std::uint64_t& value, wchar_t digit) {
  constexpr std::uint64_t Base = 10;
  constexpr std::uint64_t Max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t d = static_cast<std::uint64_t>(digit - L'0');
  if (value > (Max - d) / Base) return false;
  value = value * Base + d;
  return true;
}

// A plain decimal number: digits only, at least one, fitting 64 bits, with
// nothing but white space around them. No sign, no other text.
inline bool ParsePlainDecimal(const wchar_t* text, std::uint64_t& value) {
  while (IsSpace(*text)) ++text;
  if (!IsDigit(*text)) return false;
  std::uint64_t number = 0;
  for (; IsDigit(*text); ++text) {
    if (!AppendDigit(number, *text)) return false;
  }
  while (IsSpace(*text)) ++text;
  if (*text != L'\0') return false;
  value = number;
  return true;
}

}  // namespace ostrel
