#include "engine/probe.h"

#include <cwchar>
#include <limits>
#include <new>

#include "ostrel.h"

namespace ostrel {

namespace {

constexpr std::uint32_t HttpOk = 200;
constexpr std::uint64_t DecimalBase = 10;

bool IsSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' ||
         c == L'\r';
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

std::uint64_t ParseTotal(const wchar_t* text) {
  while (IsSpace(*text)) ++text;
  bool negative = false;
  if (*text == L'+' || *text == L'-') negative = *text++ == L'-';
  constexpr std::uint64_t Saturated = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool overflow = false;
  for (; IsDigit(*text); ++text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(*text - L'0');
    if (value > (Saturated - digit) / DecimalBase) overflow = true;
    if (!overflow) value = value * DecimalBase + digit;
  }
  if (overflow) return Saturated;
  return negative ? std::uint64_t{0} - value : value;
}

bool ProbeRemoteSize(const UrlParts& urlParts, std::uint64_t& size) {
  HttpExchange exchange;
  if (!OpenExchange(exchange, urlParts) ||
      !SendExchange(exchange, ProbeRangeHeader)) {
    CloseExchange(exchange);
    return false;
  }
  const std::uint32_t status = QueryStatusCode(exchange);

  wchar_t contentRange[ProbeRangeBufferBytes / sizeof(wchar_t)];
  bool rangeGaveTotal = false;
  if (QueryContentRange(exchange, contentRange, sizeof contentRange)) {
    if (const wchar_t* slash = std::wcsrchr(contentRange, L'/')) {
      size = ParseTotal(slash + 1);
      rangeGaveTotal = size != 0;
    }
  }

  bool result = rangeGaveTotal;
  if (!rangeGaveTotal && status == HttpOk) {
    result = QueryContentLength(exchange, size);
  }
  CloseExchange(exchange);
  return result;
}

}  // namespace ostrel

OSTREL_API int32_t OSTREL_CALL GetRemoteFileSizeW(const wchar_t* url,
                                                  uint64_t* size) {
  if (url == nullptr || size == nullptr) return ResultBadArgument;
  try {
    ostrel::UrlParts urlParts;
    std::uint64_t value = 0;
    if (!ostrel::SplitUrl(url, urlParts) ||
        !ostrel::ProbeRemoteSize(urlParts, value)) {
      return ResultProbeFailed;
    }
    *size = value;
    return ResultOk;
  } catch (...) {
    // The size was not learned; no failure may reach the host as an
    // exception.
    return ResultProbeFailed;
  }
}
