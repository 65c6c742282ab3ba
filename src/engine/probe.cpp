#include "engine/probe.h"

#include <cwchar>

#include "engine/decimal.h"
#include "ostrel.h"

namespace ostrel {

namespace {

constexpr std::uint32_t HttpOk = 200;
constexpr std::uint64_t NoTotal = 0;

}  // namespace

std::uint64_t ParseTotal(const wchar_t* text) {
  while (IsSpace(*text)) ++text;
  if (*text == L'-') return NoTotal;
  if (*text == L'+') ++text;
  std::uint64_t value = 0;
  for (; IsDigit(*text); ++text) {
    if (!AppendDigit(value, *text)) return NoTotal;
  }
  return value;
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
