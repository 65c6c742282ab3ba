#include "engine/url_exchange.h"

#include <cstring>
#include <new>
#include <vector>

#include "engine/decimal.h"

namespace ostrel {

namespace {

constexpr DWORD WholeTextLength = 0;  // the URL is NUL-terminated
constexpr DWORD NulTerminatedHeader = static_cast<DWORD>(-1);
constexpr wchar_t GetVerb[] = L"GET";
constexpr wchar_t FragmentMark = L'#';

// The wait for the response headers has a limit of its own, which some
// WinHTTPs leave infinite: a server that accepts and never answers would
// hold the call for ever, out of reach of any cancellation. It gets the
// receive timeout, like every other wait for the server.
void SetResponseTimeout(HINTERNET request) {
  DWORD timeoutMs = ReceiveTimeoutMs;
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &timeoutMs,
                   sizeof timeoutMs);
}

// The fragment belongs to the client and is never sent: a server that
// took it as part of the name would serve another resource.
void DropFragment(std::wstring& requestPath) {
  const std::size_t fragment = requestPath.find(FragmentMark);
  if (fragment != std::wstring::npos) requestPath.erase(fragment);
}

// A header's value as NUL-terminated text; false when the header is
// missing or its value does not fit.
bool QueryHeaderText(HttpExchange& exchange, DWORD infoLevel, wchar_t* buffer,
                     DWORD bufferBytes) {
  std::memset(buffer, 0, bufferBytes);
  DWORD length = bufferBytes;
  return WinHttpQueryHeaders(exchange.request, infoLevel, nullptr, buffer,
                             &length, nullptr) != FALSE;
}

// Windows before 8.1 knows no automatic proxy type, and its WinHttpOpen
// refuses it: the session then takes WinHTTP's default proxy settings.
HINTERNET OpenSession() {
  HINTERNET session = WinHttpOpen(
      UserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
  if (session != nullptr) return session;
  return WinHttpOpen(UserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr,
                     nullptr, 0);
}

}  // namespace

bool SplitUrl(const wchar_t* url, UrlParts& urlParts) noexcept {
  try {
    std::vector<wchar_t> host(HostBufferChars, L'\0');
    std::vector<wchar_t> path(UrlPathBufferChars, L'\0');
    URL_COMPONENTS components;
    std::memset(&components, 0, sizeof components);
    components.dwStructSize = sizeof components;
    components.lpszHostName = host.data();
    components.dwHostNameLength = HostBufferChars;
    components.lpszUrlPath = path.data();
    components.dwUrlPathLength = UrlPathBufferChars;
    if (!WinHttpCrackUrl(url, WholeTextLength, 0, &components)) return false;

    UrlParts parts;
    parts.host.assign(host.data(), components.dwHostNameLength);
    parts.requestPath.assign(path.data(), components.dwUrlPathLength);
    if (components.lpszExtraInfo != nullptr &&
        components.dwExtraInfoLength != 0) {
      parts.requestPath.append(components.lpszExtraInfo,
                               components.dwExtraInfoLength);
    }
    DropFragment(parts.requestPath);
    parts.port = components.nPort;
    parts.secure = components.nScheme == INTERNET_SCHEME_HTTPS;
    urlParts = std::move(parts);
    return components.nScheme == INTERNET_SCHEME_HTTP ||
           components.nScheme == INTERNET_SCHEME_HTTPS;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

HttpExchange::~HttpExchange() { CloseExchange(*this); }

bool OpenExchange(HttpExchange& exchange, const UrlParts& urlParts) {
  exchange.session = OpenSession();
  if (exchange.session == nullptr) return false;
  exchange.connection =
      WinHttpConnect(exchange.session, urlParts.host.c_str(), urlParts.port, 0);
  if (exchange.connection == nullptr) return false;
  exchange.request = WinHttpOpenRequest(
      exchange.connection, GetVerb, urlParts.requestPath.c_str(), nullptr,
      nullptr, nullptr, urlParts.secure ? WINHTTP_FLAG_SECURE : 0);
  if (exchange.request == nullptr) return false;
  // The exchange goes on without them if the timeouts are not taken.
  WinHttpSetTimeouts(exchange.request, ResolveTimeoutMs, ConnectTimeoutMs,
                     SendTimeoutMs, ReceiveTimeoutMs);
  SetResponseTimeout(exchange.request);
  return true;
}

bool SendExchange(HttpExchange& exchange, const wchar_t* header) {
  return WinHttpAddRequestHeaders(exchange.request, header, NulTerminatedHeader,
                                  WINHTTP_ADDREQ_FLAG_ADD) &&
         WinHttpSendRequest(exchange.request, nullptr, 0, nullptr, 0, 0, 0) &&
         WinHttpReceiveResponse(exchange.request, nullptr);
}

std::uint32_t QueryStatusCode(HttpExchange& exchange) {
  DWORD status = 0;
  DWORD length = sizeof status;
  WinHttpQueryHeaders(exchange.request,
                      WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      nullptr, &status, &length, nullptr);
  return status;
}

bool QueryContentRange(HttpExchange& exchange, wchar_t* buffer,
                       DWORD bufferBytes) {
  return QueryHeaderText(exchange, WINHTTP_QUERY_CONTENT_RANGE, buffer,
                         bufferBytes);
}

bool QueryRetryAfter(HttpExchange& exchange, wchar_t* buffer,
                     DWORD bufferBytes) {
  return QueryHeaderText(exchange, WINHTTP_QUERY_RETRY_AFTER, buffer,
                         bufferBytes);
}

// The text, not the number query: that one is 32 bits wide, and some
// WinHTTPs saturate a larger value instead of failing.
bool QueryContentLength(HttpExchange& exchange, std::uint64_t& size) {
  wchar_t text[ContentLengthBufferBytes / sizeof(wchar_t)] = {};
  DWORD length = sizeof text;
  return WinHttpQueryHeaders(exchange.request, WINHTTP_QUERY_CONTENT_LENGTH,
                             nullptr, text, &length, nullptr) != FALSE &&
         ParsePlainDecimal(text, size);
}

std::uint32_t ReadBody(HttpExchange& exchange, void* buffer) {
  DWORD bytesRead = 0;
  if (!WinHttpReadData(exchange.request, buffer, ReadBufferSize, &bytesRead)) {
    return 0;
  }
  return bytesRead;
}

void CloseExchange(HttpExchange& exchange) {
  for (HINTERNET* handle :
       {&exchange.request, &exchange.connection, &exchange.session}) {
    if (*handle != nullptr) {
      WinHttpCloseHandle(*handle);
      *handle = nullptr;
    }
  }
}

}  // namespace ostrel
