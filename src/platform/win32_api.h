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
using HANDLE = void *;
using LPSECURITY_ATTRIBUTES = void *;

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
constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD WINHTTP_QUERY_CONTENT_RANGE = 53;
constexpr DWORD WINHTTP_QUERY_RETRY_AFTER = 36;
constexpr DWORD WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT = 7;

// Only what the parts directory's lock file, the part files and the merge
// use.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(-1);
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD FILE_BEGIN = 0;

// Only the 64-bit views.
struct LARGE_INTEGER {
  long long QuadPart;
};
struct ULARGE_INTEGER {
  unsigned long long QuadPart;
};

constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_GEN_FAILURE = 31;

// Only what the output path, the parts directory and the resume check use.
constexpr DWORD MAX_PATH = 260;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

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
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer,
                      DWORD bufferLength);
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
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags);
// Natively every open takes an exclusive lock in place of the share mode
// (a second open of the same file fails with ERROR_SHARING_VIOLATION while
// the first is open); the dispositions above and
// FILE_FLAG_DELETE_ON_CLOSE are honoured.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL ReadFile(HANDLE file, void *buffer, DWORD bytesToRead, DWORD *bytesRead,
              void *overlapped);
BOOL WriteFile(HANDLE file, const void *buffer, DWORD bytesToWrite,
               DWORD *bytesWritten, void *overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance,
                      LARGE_INTEGER *newPointer, DWORD moveMethod);
BOOL FlushFileBuffers(HANDLE file);
BOOL CloseHandle(HANDLE handle);
DWORD GetFileAttributesW(LPCWSTR path);
// Natively statvfs's space available to unprivileged users; the other two
// counts are not given (null only).
BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER *freeToCaller,
                         ULARGE_INTEGER *totalBytes,
                         ULARGE_INTEGER *totalFreeBytes);
DWORD GetLastError();
void SetLastError(DWORD error);
// Natively the current directory joined with a relative path, "." and ".."
// resolved, and trailing dots and spaces dropped from the last name, as
// Windows drops them.
DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer,
                       LPWSTR *filePart);
BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level,
                          LPVOID information);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
}

namespace ostrel::native {
// The stand-in of _open_osfhandle: the descriptor behind a handle from
// CreateFileW, which from then on owns it (the handle is gone).
int TakeDescriptor(HANDLE file);
}  // namespace ostrel::native

#endif
