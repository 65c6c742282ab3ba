// The platform seam: the WinHTTP and kernel calls the engine makes.
//
// On Windows these are the real functions. Natively the engine builds
// against the declarations below, and the unit tests link a scriptable
// WinHTTP and a plain kernel layer of their own (tests/fakes), so the
// engine's logic runs under the sanitizers unchanged.
#pragma once

#include <cstdint>

#if defined(_WIN32)

#include <windows.h>
#include <winhttp.h>

#else

using BOOL = int;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using LPVOID = void *;
using LPCWSTR = const wchar_t *;
using LPWSTR = wchar_t *;
using HINTERNET = void *;
using INTERNET_PORT = std::uint16_t;
using INTERNET_SCHEME = int;
using DWORD_PTR = std::uintptr_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

struct URL_COMPONENTS {
  DWORD dwStructSize;
  LPWSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPWSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPWSTR lpszUserName;
  DWORD dwUserNameLength;
  LPWSTR lpszPassword;
  DWORD dwPasswordLength;
  LPWSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPWSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
};

constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTP = 1;
constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTPS = 2;
constexpr DWORD WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD WINHTTP_QUERY_CONTENT_RANGE = 53;

extern "C" {
BOOL WinHttpCrackUrl(LPCWSTR url, DWORD urlLength, DWORD flags,
                     URL_COMPONENTS *components);
HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxy,
                      LPCWSTR proxyBypass, DWORD flags);
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName,
                         INTERNET_PORT serverPort, DWORD reserved);
HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb,
                             LPCWSTR objectName, LPCWSTR version,
                             LPCWSTR referrer, LPCWSTR *acceptTypes,
                             DWORD flags);
BOOL WinHttpSetTimeouts(HINTERNET request, int resolveTimeout,
                        int connectTimeout, int sendTimeout,
                        int receiveTimeout);
BOOL WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers,
                              DWORD headersLength, DWORD modifiers);
BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength,
                        LPVOID optional, DWORD optionalLength,
                        DWORD totalLength, DWORD_PTR context);
BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved);
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name,
                         LPVOID buffer, DWORD *bufferLength, DWORD *index);
BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD bytesToRead,
                     DWORD *bytesRead);
BOOL WinHttpCloseHandle(HINTERNET handle);

void Sleep(DWORD milliseconds);
DWORD GetTickCount();
BOOL DeleteFileW(LPCWSTR path);
}

#endif
