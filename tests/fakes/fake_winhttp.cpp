#include "fakes/fake_winhttp.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>

namespace fakes {

namespace {

constexpr DWORD WholeHeaderText = static_cast<DWORD>(-1);
constexpr DWORD InfoLevelMask = 0xFFFF;
constexpr INTERNET_SCHEME FtpScheme = 3;
constexpr std::uintptr_t HandleStride = 16;

enum class Kind { Session, Connection, Request };

struct HandleState {
  Kind kind = Kind::Session;
  std::uint64_t parent = 0;  // id of the handle it was opened on
  bool open = true;
  int openChildren = 0;
  FakeRequest request;  // what is known of the exchange at this handle
  bool sent = false;
  bool sendFailed = false;
  bool received = false;
  std::shared_ptr<const FakeResponse> response;
  std::uint64_t delivered = 0;
};

struct State {
  std::mutex mutex;
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<const EarlyFault> earlyFault;
  CrackOptions crack;
  std::vector<FakeCall> calls;
  std::vector<FakeRequest> requests;
  std::map<std::uint64_t, HandleState> handles;
  std::uint64_t nextId = 1;
  std::uint64_t exchanges = 0;
  int open = 0;
  int badCloses = 0;
  int orderViolations = 0;
  int concurrent = 0;
  int maxConcurrent = 0;
};

// Never destroyed: a job thread the host never finished may still call in
// while the process ends.
State& Fake() {
  static State* const state = new State;
  return *state;
}

HINTERNET ToHandle(std::uint64_t id) {
  return reinterpret_cast<HINTERNET>(static_cast<std::uintptr_t>(id) *
                                     HandleStride);
}

std::uint64_t ToId(HINTERNET handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle) /
                                    HandleStride);
}

// The open handle of the given kind, or null. Caller holds the lock.
HandleState* Find(State& state, HINTERNET handle, Kind kind) {
  if (handle == nullptr) return nullptr;
  const auto it = state.handles.find(ToId(handle));
  if (it == state.handles.end() || !it->second.open ||
      it->second.kind != kind) {
    return nullptr;
  }
  return &it->second;
}

HINTERNET AddHandle(State& state, Kind kind, std::uint64_t parent,
                    const FakeRequest& request) {
  const std::uint64_t id = state.nextId++;
  HandleState& added = state.handles[id];
  added.kind = kind;
  added.parent = parent;
  added.request = request;
  ++state.open;
  if (parent != 0) ++state.handles[parent].openChildren;
  if (kind == Kind::Request) {
    ++state.concurrent;
    state.maxConcurrent = std::max(state.maxConcurrent, state.concurrent);
  }
  return ToHandle(id);
}

bool EarlyFails(FakeStage stage, const FakeRequest& request) {
  std::shared_ptr<const EarlyFault> fault;
  {
    std::lock_guard<std::mutex> lock(Fake().mutex);
    fault = Fake().earlyFault;
  }
  return fault && *fault && (*fault)(stage, request);
}

void Log(State& state, FakeCall call) {
  state.calls.push_back(std::move(call));
}

// A setting made on an open request before it is sent: recorded with its
// values, and failing for an unknown handle or where the early-fault hook
// says so.
BOOL SetRequestValues(HINTERNET request, FakeStage stage, const char* function,
                      std::vector<std::uint64_t> values) {
  State& state = Fake();
  FakeRequest known;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (HandleState* handle = Find(state, request, Kind::Request)) {
      known = handle->request;
      found = true;
    }
  }
  const bool fails = !found || EarlyFails(stage, known);

  std::lock_guard<std::mutex> lock(state.mutex);
  FakeCall call;
  call.function = function;
  call.exchange = known.exchange;
  call.handle = request;
  call.values = std::move(values);
  call.result = !fails;
  Log(state, std::move(call));
  return fails ? FALSE : TRUE;
}

std::wstring Text(LPCWSTR text) { return text != nullptr ? text : L""; }

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// A header value as text, the way the real query hands it over.
BOOL WriteText(const std::wstring& value, LPVOID buffer, DWORD* bufferLength) {
  const DWORD needed = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  if (buffer == nullptr || *bufferLength < needed) {
    *bufferLength = needed;
    return FALSE;
  }
  std::memcpy(buffer, value.c_str(), needed);
  *bufferLength = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  return TRUE;
}

// What the number query gives for a Content-Length of 2^31 or more.
constexpr std::uint64_t SaturatedLength = 0x7FFFFFFF;

// The number query writes a 32-bit value and nothing beyond it.
BOOL WriteNumber(std::uint32_t value, LPVOID buffer, DWORD* bufferLength) {
  if (buffer == nullptr || *bufferLength < sizeof value) {
    *bufferLength = sizeof value;
    return FALSE;
  }
  std::memcpy(buffer, &value, sizeof value);
  *bufferLength = sizeof value;
  return TRUE;
}

struct CrackedUrl {
  INTERNET_SCHEME scheme = 0;
  INTERNET_PORT port = 0;
  std::size_t schemeLength = 0;
  std::size_t hostStart = 0;
  std::size_t hostLength = 0;
  std::size_t pathStart = 0;
  std::size_t pathLength = 0;
  std::size_t extraStart = 0;
  std::size_t extraLength = 0;
};

bool Crack(const std::wstring& url, const CrackOptions& options,
           CrackedUrl& cracked) {
  const std::size_t separator = url.find(L"://");
  if (separator == std::wstring::npos || separator == 0) return false;
  const std::wstring scheme = Lower(url.substr(0, separator));
  if (scheme == L"http") {
    cracked.scheme = INTERNET_SCHEME_HTTP;
    cracked.port = 80;
  } else if (scheme == L"https") {
    cracked.scheme = INTERNET_SCHEME_HTTPS;
    cracked.port = 443;
  } else if (scheme == L"ftp" && options.acceptFtp) {
    cracked.scheme = FtpScheme;
    cracked.port = 21;
  } else {
    return false;
  }
  cracked.schemeLength = separator;
  cracked.hostStart = separator + 3;
  std::size_t hostEnd = url.find_first_of(L":/?#", cracked.hostStart);
  if (hostEnd == std::wstring::npos) hostEnd = url.size();
  cracked.hostLength = hostEnd - cracked.hostStart;
  if (cracked.hostLength == 0) return false;
  for (std::size_t i = cracked.hostStart; i < hostEnd; ++i) {
    if (std::iswspace(url[i]) || url[i] == L'@') return false;
  }

  std::size_t tail = hostEnd;
  if (tail < url.size() && url[tail] == L':') {
    std::uint32_t port = 0;
    std::size_t digits = 0;
    for (++tail; tail < url.size() && url[tail] >= L'0' && url[tail] <= L'9';
         ++tail) {
      port = port * 10 + static_cast<std::uint32_t>(url[tail] - L'0');
      if (++digits > 5) return false;
    }
    if (digits == 0 || port == 0 || port > 65535) return false;
    if (tail < url.size() && url.find_first_of(L"/?#", tail) != tail) {
      return false;
    }
    cracked.port = static_cast<INTERNET_PORT>(port);
  }
  cracked.pathStart = tail;
  std::size_t pathEnd = url.size();
  if (options.queryAsExtraInfo) {
    const std::size_t query = url.find_first_of(L"?#", tail);
    if (query != std::wstring::npos) pathEnd = query;
  }
  cracked.pathLength = pathEnd - tail;
  cracked.extraStart = pathEnd;
  cracked.extraLength = url.size() - pathEnd;
  return true;
}

// Fills one component: into the caller's buffer when it gave one (the text
// and its NUL must fit), else as a pointer into the URL when it asked.
bool PlaceComponent(LPCWSTR url, std::size_t start, std::size_t length,
                    LPWSTR& pointer, DWORD& size, bool write) {
  if (pointer != nullptr) {
    if (size == 0 || length + 1 > size) return false;
    if (write) {
      std::wmemcpy(pointer, url + start, length);
      pointer[length] = L'\0';
      size = static_cast<DWORD>(length);
    }
  } else if (size != 0 && write) {
    pointer = const_cast<LPWSTR>(url + start);
    size = static_cast<DWORD>(length);
  }
  return true;
}

}  // namespace

void Reset() {
  State& state = Fake();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.handler.reset();
  state.earlyFault.reset();
  state.crack = CrackOptions{};
  state.calls.clear();
  state.requests.clear();
  state.handles.clear();
  state.exchanges = 0;
  state.open = 0;
  state.badCloses = 0;
  state.orderViolations = 0;
  state.concurrent = 0;
  state.maxConcurrent = 0;
}

void SetHandler(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard<std::mutex> lock(Fake().mutex);
  Fake().handler = std::move(shared);
}

void SetEarlyFault(EarlyFault fault) {
  auto shared = std::make_shared<const EarlyFault>(std::move(fault));
  std::lock_guard<std::mutex> lock(Fake().mutex);
  Fake().earlyFault = std::move(shared);
}

void SetCrackOptions(const CrackOptions& options) {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  Fake().crack = options;
}

std::vector<FakeCall> Calls() {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  return Fake().calls;
}

std::vector<FakeCall> CallsOf(std::uint64_t exchange) {
  std::vector<FakeCall> selected;
  for (FakeCall& call : Calls()) {
    if (call.exchange == exchange) selected.push_back(std::move(call));
  }
  return selected;
}

std::vector<std::string> CallNamesOf(std::uint64_t exchange) {
  std::vector<std::string> names;
  for (const FakeCall& call : CallsOf(exchange)) names.push_back(call.function);
  return names;
}

std::vector<FakeRequest> Requests() {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  return Fake().requests;
}

int RequestsWithHeaders(const std::wstring& headers) {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  return static_cast<int>(std::count_if(
      Fake().requests.begin(), Fake().requests.end(),
      [&](const FakeRequest& r) { return r.headers == headers; }));
}

std::uint64_t Exchanges() {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  return Fake().exchanges;
}

int OpenHandles() {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  return Fake().open;
}

int BadCloses() {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  return Fake().badCloses;
}

int CloseOrderViolations() {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  return Fake().orderViolations;
}

int ConcurrentRequests() {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  return Fake().concurrent;
}

int MaxConcurrentRequests() {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  return Fake().maxConcurrent;
}

namespace {

// One pseudo-random word per 8 bytes of the resource.
std::uint64_t PatternWord(std::uint64_t index) {
  std::uint64_t x = (index + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return x;
}

}  // namespace

unsigned char PatternByte(std::uint64_t offset) {
  return static_cast<unsigned char>(PatternWord(offset >> 3) >>
                                    ((offset & 7) * 8));
}

// Word by word: the sanitizers make a byte loop over many MiB slow.
void FillPattern(std::uint64_t offset, unsigned char* out, std::size_t n) {
  std::size_t i = 0;
  for (; i < n && ((offset + i) & 7) != 0; ++i)
    out[i] = PatternByte(offset + i);
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t word = PatternWord((offset + i) >> 3);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out + i, &word, sizeof word);
#else
    for (int b = 0; b < 8; ++b) {
      out[i + b] = static_cast<unsigned char>(word >> (b * 8));
    }
#endif
  }
  for (; i < n; ++i) out[i] = PatternByte(offset + i);
}

bool ParseRange(const std::wstring& headers, std::uint64_t& first,
                std::uint64_t& last) {
  static const std::wstring prefix = L"Range: bytes=";
  static const std::wstring suffix = L"\r\n";
  if (headers.size() < prefix.size() + suffix.size() ||
      headers.compare(0, prefix.size(), prefix) != 0 ||
      headers.compare(headers.size() - suffix.size(), suffix.size(), suffix) !=
          0) {
    return false;
  }
  const std::wstring spec = headers.substr(
      prefix.size(), headers.size() - prefix.size() - suffix.size());
  const std::size_t dash = spec.find(L'-');
  if (dash == std::wstring::npos || dash == 0 || dash + 1 == spec.size()) {
    return false;
  }
  auto number = [](const std::wstring& digits, std::uint64_t& value) {
    value = 0;
    for (wchar_t c : digits) {
      if (c < L'0' || c > L'9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    return true;
  };
  return number(spec.substr(0, dash), first) &&
         number(spec.substr(dash + 1), last);
}

FakeResponse RangeResponse(const FakeRequest& request, std::uint64_t total,
                           std::uint32_t chunk, std::uint32_t readDelayMs) {
  FakeResponse response;
  response.chunk = chunk;
  response.readDelayMs = readDelayMs;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (!ParseRange(request.headers, first, last) || total == 0) {
    response.status = 200;
    response.contentLength = total;
    response.bodyLength = total;
    response.fill = FillPattern;
    return response;
  }
  if (first >= total || last < first) {
    response.status = 416;
    response.contentRange = L"bytes */" + std::to_wstring(total);
    return response;
  }
  last = std::min(last, total - 1);
  response.status = 206;
  response.contentRange = L"bytes " + std::to_wstring(first) + L"-" +
                          std::to_wstring(last) + L"/" + std::to_wstring(total);
  response.contentLength = last - first + 1;
  response.bodyLength = last - first + 1;
  response.fill = [first](std::uint64_t offset, unsigned char* out,
                          std::size_t n) {
    FillPattern(first + offset, out, n);
  };
  return response;
}

Handler RangeServer(std::uint64_t total, std::uint32_t chunk,
                    std::uint32_t readDelayMs) {
  return [=](const FakeRequest& request) {
    return RangeResponse(request, total, chunk, readDelayMs);
  };
}

}  // namespace fakes

using fakes::FakeCall;
using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeStage;

extern "C" {

BOOL WinHttpCrackUrl(LPCWSTR url, DWORD urlLength, DWORD flags,
                     URL_COMPONENTS* components) {
  fakes::State& state = fakes::Fake();
  FakeCall call;
  call.function = "WinHttpCrackUrl";
  fakes::CrackOptions options;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    options = state.crack;
  }
  BOOL result = FALSE;
  if (url != nullptr && components != nullptr) {
    const std::wstring text =
        urlLength == 0 ? std::wstring(url) : std::wstring(url, urlLength);
    call.text = text;
    call.values = {urlLength, flags, components->dwHostNameLength,
                   components->dwUrlPathLength};
    call.nulls = components->lpszScheme == nullptr &&
                 components->dwSchemeLength == 0 &&
                 components->lpszUserName == nullptr &&
                 components->dwUserNameLength == 0 &&
                 components->lpszPassword == nullptr &&
                 components->dwPasswordLength == 0 &&
                 components->lpszExtraInfo == nullptr &&
                 components->dwExtraInfoLength == 0;
    fakes::CrackedUrl cracked;
    URL_COMPONENTS& c = *components;
    // Every size is checked before anything is written.
    if (fakes::Crack(text, options, cracked) &&
        fakes::PlaceComponent(url, cracked.hostStart, cracked.hostLength,
                              c.lpszHostName, c.dwHostNameLength, false) &&
        fakes::PlaceComponent(url, cracked.pathStart, cracked.pathLength,
                              c.lpszUrlPath, c.dwUrlPathLength, false) &&
        fakes::PlaceComponent(url, 0, cracked.schemeLength, c.lpszScheme,
                              c.dwSchemeLength, false)) {
      fakes::PlaceComponent(url, cracked.hostStart, cracked.hostLength,
                            c.lpszHostName, c.dwHostNameLength, true);
      fakes::PlaceComponent(url, cracked.pathStart, cracked.pathLength,
                            c.lpszUrlPath, c.dwUrlPathLength, true);
      fakes::PlaceComponent(url, 0, cracked.schemeLength, c.lpszScheme,
                            c.dwSchemeLength, true);
      if (options.queryAsExtraInfo && cracked.extraLength != 0) {
        // Handed back even when not asked for, as a pointer into the URL.
        c.lpszExtraInfo = const_cast<LPWSTR>(url + cracked.extraStart);
        c.dwExtraInfoLength = static_cast<DWORD>(cracked.extraLength);
      }
      c.nScheme = cracked.scheme;
      c.nPort = cracked.port;
      result = TRUE;
    }
  }
  call.result = result != FALSE;
  std::lock_guard<std::mutex> lock(state.mutex);
  fakes::Log(state, std::move(call));
  return result;
}

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxy,
                      LPCWSTR proxyBypass, DWORD flags) {
  fakes::State& state = fakes::Fake();
  FakeRequest request;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    request.exchange = state.exchanges++;
  }
  request.agent = fakes::Text(agent);
  request.accessType = accessType;
  request.thread = std::this_thread::get_id();
  const bool fails = fakes::EarlyFails(FakeStage::Open, request);

  std::lock_guard<std::mutex> lock(state.mutex);
  HINTERNET session =
      fails ? nullptr
            : fakes::AddHandle(state, fakes::Kind::Session, 0, request);
  FakeCall call;
  call.function = "WinHttpOpen";
  call.exchange = request.exchange;
  call.handle = session;
  call.text = request.agent;
  call.values = {accessType, flags};
  call.nulls = proxy == nullptr && proxyBypass == nullptr;
  call.result = session != nullptr;
  fakes::Log(state, std::move(call));
  return session;
}

HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName,
                         INTERNET_PORT serverPort, DWORD reserved) {
  fakes::State& state = fakes::Fake();
  FakeRequest request;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (fakes::HandleState* parent =
            fakes::Find(state, session, fakes::Kind::Session)) {
      request = parent->request;
      known = true;
    }
  }
  request.host = fakes::Text(serverName);
  request.port = serverPort;
  const bool fails = !known || fakes::EarlyFails(FakeStage::Connect, request);

  std::lock_guard<std::mutex> lock(state.mutex);
  HINTERNET connection = fails
                             ? nullptr
                             : fakes::AddHandle(state, fakes::Kind::Connection,
                                                fakes::ToId(session), request);
  FakeCall call;
  call.function = "WinHttpConnect";
  call.exchange = request.exchange;
  call.handle = connection;
  call.text = request.host;
  call.values = {serverPort, reserved};
  call.result = connection != nullptr;
  fakes::Log(state, std::move(call));
  return connection;
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb,
                             LPCWSTR objectName, LPCWSTR version,
                             LPCWSTR referrer, LPCWSTR* acceptTypes,
                             DWORD flags) {
  fakes::State& state = fakes::Fake();
  FakeRequest request;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (fakes::HandleState* parent =
            fakes::Find(state, connection, fakes::Kind::Connection)) {
      request = parent->request;
      known = true;
    }
  }
  request.verb = verb != nullptr ? verb : L"GET";
  request.path = fakes::Text(objectName);
  request.flags = flags;
  const bool fails =
      !known || fakes::EarlyFails(FakeStage::OpenRequest, request);

  std::lock_guard<std::mutex> lock(state.mutex);
  HINTERNET handle = fails ? nullptr
                           : fakes::AddHandle(state, fakes::Kind::Request,
                                              fakes::ToId(connection), request);
  FakeCall call;
  call.function = "WinHttpOpenRequest";
  call.exchange = request.exchange;
  call.handle = handle;
  call.text = request.path;
  call.text2 = fakes::Text(verb);
  call.values = {flags};
  call.nulls =
      version == nullptr && referrer == nullptr && acceptTypes == nullptr;
  call.result = handle != nullptr;
  fakes::Log(state, std::move(call));
  return handle;
}

BOOL WinHttpSetTimeouts(HINTERNET request, int resolveTimeout,
                        int connectTimeout, int sendTimeout,
                        int receiveTimeout) {
  auto value = [](int v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  };
  return fakes::SetRequestValues(request, FakeStage::SetTimeouts,
                                 "WinHttpSetTimeouts",
                                 {value(resolveTimeout), value(connectTimeout),
                                  value(sendTimeout), value(receiveTimeout)});
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer,
                      DWORD bufferLength) {
  DWORD value = 0;
  if (buffer != nullptr && bufferLength == sizeof value) {
    std::memcpy(&value, buffer, sizeof value);
  }
  return fakes::SetRequestValues(handle, FakeStage::SetOption,
                                 "WinHttpSetOption",
                                 {option, value, bufferLength});
}

BOOL WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers,
                              DWORD headersLength, DWORD modifiers) {
  fakes::State& state = fakes::Fake();
  std::wstring text;
  if (headers != nullptr) {
    text = headersLength == fakes::WholeHeaderText
               ? std::wstring(headers)
               : std::wstring(headers, headersLength);
  }
  FakeRequest known;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (fakes::HandleState* handle =
            fakes::Find(state, request, fakes::Kind::Request)) {
      found = !handle->sent;
      known = handle->request;
    }
  }
  known.headers += text;
  const bool fails = !found || headers == nullptr ||
                     fakes::EarlyFails(FakeStage::AddRequestHeaders, known);

  std::lock_guard<std::mutex> lock(state.mutex);
  if (!fails) {
    if (fakes::HandleState* handle =
            fakes::Find(state, request, fakes::Kind::Request)) {
      handle->request.headers += text;
    }
  }
  FakeCall call;
  call.function = "WinHttpAddRequestHeaders";
  call.exchange = known.exchange;
  call.handle = request;
  call.text = text;
  call.values = {headersLength, modifiers};
  call.result = !fails;
  fakes::Log(state, std::move(call));
  return fails ? FALSE : TRUE;
}

BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength,
                        LPVOID optional, DWORD optionalLength,
                        DWORD totalLength, DWORD_PTR context) {
  fakes::State& state = fakes::Fake();
  FakeRequest known;
  std::shared_ptr<const fakes::Handler> handler;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (fakes::HandleState* handle =
            fakes::Find(state, request, fakes::Kind::Request)) {
      found = !handle->sent;
      handle->sent = true;
      known = handle->request;
    }
    handler = state.handler;
  }
  std::shared_ptr<const FakeResponse> response;
  if (found) {
    response = std::make_shared<const FakeResponse>(
        handler && *handler ? (*handler)(known) : FakeResponse{});
  }
  const bool fails = !found || response->failAt == FakeStage::SendRequest;

  std::lock_guard<std::mutex> lock(state.mutex);
  if (found) {
    state.requests.push_back(known);
    if (fakes::HandleState* handle =
            fakes::Find(state, request, fakes::Kind::Request)) {
      handle->response = response;
      handle->sendFailed = fails;
    }
  }
  FakeCall call;
  call.function = "WinHttpSendRequest";
  call.exchange = known.exchange;
  call.handle = request;
  call.values = {headersLength, optionalLength, totalLength,
                 static_cast<std::uint64_t>(context)};
  call.nulls = headers == nullptr && optional == nullptr;
  call.result = !fails;
  fakes::Log(state, std::move(call));
  return fails ? FALSE : TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved) {
  fakes::State& state = fakes::Fake();
  std::lock_guard<std::mutex> lock(state.mutex);
  FakeCall call;
  call.function = "WinHttpReceiveResponse";
  call.handle = request;
  call.nulls = reserved == nullptr;
  bool ok = false;
  if (fakes::HandleState* handle =
          fakes::Find(state, request, fakes::Kind::Request)) {
    call.exchange = handle->request.exchange;
    ok = handle->sent && !handle->sendFailed && !handle->received &&
         handle->response &&
         handle->response->failAt != FakeStage::ReceiveResponse;
    handle->received = ok;
  }
  call.result = ok;
  fakes::Log(state, std::move(call));
  return ok ? TRUE : FALSE;
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name,
                         LPVOID buffer, DWORD* bufferLength, DWORD* index) {
  fakes::State& state = fakes::Fake();
  std::lock_guard<std::mutex> lock(state.mutex);
  FakeCall call;
  call.function = "WinHttpQueryHeaders";
  call.handle = request;
  call.values = {infoLevel,
                 bufferLength != nullptr ? *bufferLength : ~std::uint64_t{0}};
  call.nulls = name == nullptr && index == nullptr;
  BOOL result = FALSE;
  fakes::HandleState* handle =
      fakes::Find(state, request, fakes::Kind::Request);
  if (handle != nullptr) call.exchange = handle->request.exchange;
  if (handle != nullptr && handle->received && bufferLength != nullptr) {
    const FakeResponse& response = *handle->response;
    const bool number = (infoLevel & WINHTTP_QUERY_FLAG_NUMBER) != 0;
    switch (infoLevel & fakes::InfoLevelMask) {
      case WINHTTP_QUERY_STATUS_CODE:
        if (response.status != 0) {
          result =
              number ? fakes::WriteNumber(response.status, buffer, bufferLength)
                     : fakes::WriteText(std::to_wstring(response.status),
                                        buffer, bufferLength);
        }
        break;
      case WINHTTP_QUERY_CONTENT_LENGTH:
        if (response.contentLengthText && !number) {
          result = fakes::WriteText(*response.contentLengthText, buffer,
                                    bufferLength);
        } else if (response.contentLength) {
          // The number query saturates at 2^31 - 1, as Wine's does.
          result =
              number
                  ? fakes::WriteNumber(
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(
                            *response.contentLength, fakes::SaturatedLength)),
                        buffer, bufferLength)
                  : fakes::WriteText(std::to_wstring(*response.contentLength),
                                     buffer, bufferLength);
        }
        break;
      case WINHTTP_QUERY_CONTENT_RANGE:
        if (response.contentRange && !number) {
          result =
              fakes::WriteText(*response.contentRange, buffer, bufferLength);
        }
        break;
      case WINHTTP_QUERY_RETRY_AFTER:
        if (response.retryAfter && !number) {
          result = fakes::WriteText(*response.retryAfter, buffer, bufferLength);
        }
        break;
      default:
        break;
    }
  }
  call.result = result != FALSE;
  fakes::Log(state, std::move(call));
  return result;
}

BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD bytesToRead,
                     DWORD* bytesRead) {
  fakes::State& state = fakes::Fake();
  std::shared_ptr<const FakeResponse> response;
  std::uint64_t delivered = 0;
  std::uint64_t exchange = fakes::NoExchange;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (fakes::HandleState* handle =
            fakes::Find(state, request, fakes::Kind::Request)) {
      exchange = handle->request.exchange;
      if (handle->received) {
        response = handle->response;
        delivered = handle->delivered;
      }
    }
  }

  BOOL result = FALSE;
  std::uint64_t count = 0;
  if (response && buffer != nullptr && bytesRead != nullptr) {
    if (response->readDelayMs != 0) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(response->readDelayMs));
    }
    if (response->onRead) response->onRead(delivered);
    std::uint64_t end =
        response->fill ? response->bodyLength : response->body.size();
    if (response->endAfter) end = std::min(end, *response->endAfter);
    bool fails = false;
    if (response->failReadAfter) {
      fails = delivered >= *response->failReadAfter;
      end = std::min(end, *response->failReadAfter);
    }
    if (!fails) {
      count = end > delivered ? end - delivered : 0;
      count = std::min<std::uint64_t>(count, bytesToRead);
      if (response->chunk != 0) {
        count = std::min<std::uint64_t>(count, response->chunk);
      }
      auto* out = static_cast<unsigned char*>(buffer);
      if (response->fill) {
        response->fill(delivered, out, static_cast<std::size_t>(count));
      } else if (count != 0) {
        std::memcpy(out, response->body.data() + delivered,
                    static_cast<std::size_t>(count));
      }
      *bytesRead = static_cast<DWORD>(count);
      result = TRUE;
    }
  }

  std::lock_guard<std::mutex> lock(state.mutex);
  if (result) {
    if (fakes::HandleState* handle =
            fakes::Find(state, request, fakes::Kind::Request)) {
      handle->delivered += count;
    }
  }
  FakeCall call;
  call.function = "WinHttpReadData";
  call.exchange = exchange;
  call.handle = request;
  call.values = {bytesToRead, count};
  call.result = result != FALSE;
  fakes::Log(state, std::move(call));
  return result;
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  fakes::State& state = fakes::Fake();
  std::lock_guard<std::mutex> lock(state.mutex);
  FakeCall call;
  call.function = "WinHttpCloseHandle";
  call.handle = handle;
  call.text2 = L"unknown";
  const auto it = handle != nullptr ? state.handles.find(fakes::ToId(handle))
                                    : state.handles.end();
  if (it == state.handles.end() || !it->second.open) {
    ++state.badCloses;
    call.result = false;
    fakes::Log(state, std::move(call));
    return FALSE;
  }
  fakes::HandleState& closing = it->second;
  if (closing.openChildren != 0) ++state.orderViolations;
  closing.open = false;
  --state.open;
  if (closing.parent != 0) --state.handles[closing.parent].openChildren;
  switch (closing.kind) {
    case fakes::Kind::Session:
      call.text2 = L"session";
      break;
    case fakes::Kind::Connection:
      call.text2 = L"connection";
      break;
    case fakes::Kind::Request:
      call.text2 = L"request";
      --state.concurrent;
      break;
  }
  call.exchange = closing.request.exchange;
  call.result = true;
  fakes::Log(state, std::move(call));
  return TRUE;
}

}  // extern "C"
