// URL splitting and the one HTTP exchange every request of the library is.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32_api.h"

namespace ostrel {

constexpr wchar_t UserAgent[] = L"QuillmoorClientOstrel/1.0";
constexpr DWORD HostBufferChars = 512;
constexpr DWORD UrlPathBufferChars = 4096;
constexpr int ResolveTimeoutMs = 15000;
constexpr int ConnectTimeoutMs = 15000;
constexpr int SendTimeoutMs = 30000;
constexpr int ReceiveTimeoutMs = 30000;
constexpr DWORD ReadBufferSize = 0x100000;
// The Content-Length as text: at most 127 characters and the NUL.
constexpr DWORD ContentLengthBufferBytes = 256;

struct UrlParts {
  std::wstring host;
  std::wstring requestPath;
  std::uint16_t port = 0;
  bool secure = false;
};

// True for an http or https URL; the request path ends before the first
// "#". A URL the cracker refuses leaves urlParts untouched; one of another
// scheme fills it and still gives false.
bool SplitUrl(const wchar_t* url, UrlParts& urlParts) noexcept;

// The handles of one request: opened, used and closed on one thread, never
// reused. The destructor closes what is still open, so no path leaks.
struct HttpExchange {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;

  HttpExchange() = default;
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;
  ~HttpExchange();
};

bool OpenExchange(HttpExchange& exchange, const UrlParts& urlParts);
bool SendExchange(HttpExchange& exchange, const wchar_t* header);
std::uint32_t QueryStatusCode(HttpExchange& exchange);
bool QueryContentRange(HttpExchange& exchange, wchar_t* buffer,
                       DWORD bufferBytes);
// The Retry-After value as text, as QueryContentRange gives its header.
bool QueryRetryAfter(HttpExchange& exchange, wchar_t* buffer,
                     DWORD bufferBytes);
// The Content-Length, all 64 bits; false, with size unchanged, when there
// is none or it is no plain decimal number that fits 64 bits.
bool QueryContentLength(HttpExchange& exchange, std::uint64_t& size);
// Bytes now at the start of buffer (ReadBufferSize at least); 0 at the end
// of the body and on failure alike.
std::uint32_t ReadBody(HttpExchange& exchange, void* buffer);
void CloseExchange(HttpExchange& exchange);

}  // namespace ostrel
