// A scriptable WinHTTP for native tests: every WinHTTP function of the
// platform seam, answering from a handler the test installs, recording
// every call, and counting handles and concurrent requests.
//
// One exchange is the session opened by one WinHttpOpen together with the
// connection and request opened on it; exchanges are numbered from 0 in
// the order of their WinHttpOpen calls. The handler is called once per
// exchange, at WinHttpSendRequest, with the request complete. Faults
// before the send (a handle not obtained, timeouts or the header refused)
// come from the early-fault hook, which is asked at each of those steps.
//
// Everything here is safe to use from many threads at once. The handler,
// the early-fault hook, the body filler and the read hook run without the
// fake's lock held, possibly on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32_api.h"

namespace fakes {

enum class FakeStage {
  None,
  Open,
  Connect,
  OpenRequest,
  SetTimeouts,
  SetOption,
  AddRequestHeaders,
  SendRequest,
  ReceiveResponse,
};

constexpr std::uint64_t NoExchange = ~std::uint64_t{0};

// What the engine sent, as far as the current step has got.
struct FakeRequest {
  std::uint64_t exchange = NoExchange;
  std::wstring agent;
  DWORD accessType = 0;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring verb;
  std::wstring path;     // the object name
  DWORD flags = 0;       // the request's flags
  std::wstring headers;  // every header text added, in order
  std::thread::id thread;
};

// Fills out[0..n) with the body bytes that start at body offset `offset`.
using BodyFiller = std::function<void(std::uint64_t offset, unsigned char* out,
                                      std::size_t n)>;

struct FakeResponse {
  std::uint32_t status = 404;  // 0: the status query fails
  std::optional<std::wstring> contentRange;
  std::optional<std::uint64_t> contentLength;
  std::optional<std::wstring> retryAfter;
  // The Content-Length header's text as it stands, in place of
  // contentLength's digits (a sign, other text, more than 64 bits).
  std::optional<std::wstring> contentLengthText;

  // The body: `body`, or `bodyLength` bytes from `fill` when it is set.
  std::string body;
  std::uint64_t bodyLength = 0;
  BodyFiller fill;

  std::uint32_t chunk = 0;  // most bytes one ReadData gives; 0: as asked

  // SendRequest or ReceiveResponse: that call fails.
  FakeStage failAt = FakeStage::None;
  // ReadData fails once this many body bytes have been delivered.
  std::optional<std::uint64_t> failReadAfter;
  // The body ends (ReadData gives 0 bytes) after this many bytes.
  std::optional<std::uint64_t> endAfter;
  // Sleep in every ReadData before it delivers.
  std::uint32_t readDelayMs = 0;
  // Called in every ReadData, before it delivers, with the body offset.
  std::function<void(std::uint64_t offset)> onRead;
};

using Handler = std::function<FakeResponse(const FakeRequest&)>;
// True makes that step fail: Open, Connect and OpenRequest give null,
// SetTimeouts, SetOption and AddRequestHeaders give FALSE.
using EarlyFault = std::function<bool(FakeStage, const FakeRequest&)>;

struct CrackOptions {
  // Give the query (from "?") as extra information, not inside the path.
  bool queryAsExtraInfo = false;
  // Accept ftp:// URLs (scheme 3, port 21) instead of refusing them.
  bool acceptFtp = false;
};

// One recorded WinHTTP call.
//   WinHttpCrackUrl:          text url; values urlLength, flags,
//                             dwHostNameLength, dwUrlPathLength;
//                             nulls: scheme, user, password and extra
//                             information were not asked for
//   WinHttpOpen:              text agent; values accessType, flags;
//                             nulls: proxy and bypass list null
//   WinHttpConnect:           text host; values port, reserved
//   WinHttpOpenRequest:       text object name, text2 verb; values flags;
//                             nulls: version, referrer, accept types null
//   WinHttpSetTimeouts:       values resolve, connect, send, receive
//   WinHttpSetOption:         values option, the DWORD it was given (0
//                             unless the buffer is one DWORD), length
//   WinHttpAddRequestHeaders: text header; values length, modifiers
//   WinHttpSendRequest:       values headersLength, optionalLength,
//                             totalLength, context; nulls: headers and
//                             optional data null
//   WinHttpReceiveResponse:   nulls: reserved null
//   WinHttpQueryHeaders:      values infoLevel, bufferLength on entry;
//                             nulls: name and index null
//   WinHttpReadData:          values bytesToRead, bytes delivered
//   WinHttpCloseHandle:       text2 "session", "connection", "request"
//                             or "unknown"
struct FakeCall {
  std::string function;
  std::uint64_t exchange = NoExchange;
  HINTERNET handle = nullptr;  // the handle used, or the one returned
  std::wstring text;
  std::wstring text2;
  std::vector<std::uint64_t> values;
  bool nulls = false;
  bool result = false;
};

// Back to the start: no handler (every request gets 404 without headers),
// no early fault, default crack options, empty log, counters at 0.
// Call it only while no engine thread uses the fake.
void Reset();

void SetHandler(Handler handler);
void SetEarlyFault(EarlyFault fault);
void SetCrackOptions(const CrackOptions& options);

std::vector<FakeCall> Calls();
std::vector<FakeCall> CallsOf(std::uint64_t exchange);
// The names of the calls of one exchange, in order.
std::vector<std::string> CallNamesOf(std::uint64_t exchange);
// Every request that reached WinHttpSendRequest, in order.
std::vector<FakeRequest> Requests();
// Requests whose added header text was exactly `headers`.
int RequestsWithHeaders(const std::wstring& headers);
std::uint64_t Exchanges();  // WinHttpOpen calls so far

int OpenHandles();  // opened and not yet closed
// Closes of a handle that is unknown or closed already.
int BadCloses();
// Closes of a session or connection while a handle opened on it is open.
int CloseOrderViolations();
int ConcurrentRequests();     // request handles open now
int MaxConcurrentRequests();  // most request handles open at once

// --- A well-behaved range server over a generated resource ---

// The resource's byte at `offset`: differs between nearby offsets and
// between segments, so a shifted or misplaced byte shows.
unsigned char PatternByte(std::uint64_t offset);
void FillPattern(std::uint64_t offset, unsigned char* out, std::size_t n);

// Reads "Range: bytes=A-B\r\n" (the whole header text).
bool ParseRange(const std::wstring& headers, std::uint64_t& first,
                std::uint64_t& last);

// The answer of a correct server for a resource of `total` pattern bytes:
// 206 with "bytes A-B/total" for a satisfiable range (the last byte cut to
// the end), 200 with Content-Length 0 for an empty resource, 416 with
// "bytes */total" otherwise. chunk and readDelayMs go into the response.
FakeResponse RangeResponse(const FakeRequest& request, std::uint64_t total,
                           std::uint32_t chunk = 0,
                           std::uint32_t readDelayMs = 0);
Handler RangeServer(std::uint64_t total, std::uint32_t chunk = 0,
                    std::uint32_t readDelayMs = 0);

}  // namespace fakes
