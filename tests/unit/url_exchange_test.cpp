// URL splitting over the fake cracker, and one HTTP exchange step by step:
// the arguments of every WinHTTP call, what is closed after a failure at
// each step, and the four queries and the body read.
#include "engine/url_exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes/fake_winhttp.h"
#include "fakes/test_support.h"

namespace {

using fakes::CrackOptions;
using fakes::FakeCall;
using fakes::FakeResponse;
using fakes::FakeStage;
using ostrel::HttpExchange;
using ostrel::UrlParts;

class UrlExchangeTest : public fakes::EngineTest {};

// --- SplitUrl ---

struct SplitCase {
  const char* name;
  std::wstring url;
  CrackOptions options;
  bool result;
  bool filled;  // false: the record must keep its earlier content
  std::wstring host;
  std::wstring path;
  std::uint16_t port;
  bool secure;
};

const std::wstring LongHost511(511, L'h');
const std::wstring LongHost512(512, L'h');
const std::wstring LongPath4095 = L"/" + std::wstring(4094, L'p');
const std::wstring LongPath4096 = L"/" + std::wstring(4095, L'p');

std::vector<SplitCase> SplitCases() {
  const CrackOptions plain;
  CrackOptions extra;
  extra.queryAsExtraInfo = true;
  CrackOptions ftp;
  ftp.acceptFtp = true;
  return {
      {"explicit port", L"http://files.test:8080/dir/a.bin", plain, true, true,
       L"files.test", L"/dir/a.bin", 8080, false},
      {"http default port", L"http://files.test/a", plain, true, true,
       L"files.test", L"/a", 80, false},
      {"https is secure", L"https://files.test/a.bin", plain, true, true,
       L"files.test", L"/a.bin", 443, true},
      {"https explicit port", L"https://files.test:8443/x", plain, true, true,
       L"files.test", L"/x", 8443, true},
      {"query kept in the path", L"http://files.test/a?x=1&y=2", plain, true,
       true, L"files.test", L"/a?x=1&y=2", 80, false},
      {"query as extra info appended", L"http://files.test/a?x=1&y=2", extra,
       true, true, L"files.test", L"/a?x=1&y=2", 80, false},
      {"extra info beyond a full path buffer",
       L"http://files.test" + LongPath4095 + L"?q=1", extra, true, true,
       L"files.test", LongPath4095 + L"?q=1", 80, false},
      // A fragment belongs to the client: everything from the first "#"
      // stays behind, wherever the cracker put it.
      {"fragment dropped", L"http://files.test/a.bin#sha256=00ff", plain, true,
       true, L"files.test", L"/a.bin", 80, false},
      {"query kept, fragment dropped", L"http://files.test/a?x=1#part", plain,
       true, true, L"files.test", L"/a?x=1", 80, false},
      {"fragment of extra info dropped", L"http://files.test/a?x=1#part", extra,
       true, true, L"files.test", L"/a?x=1", 80, false},
      {"fragment without query as extra info", L"http://files.test/a#p?x=1",
       extra, true, true, L"files.test", L"/a", 80, false},
      {"from the first mark on", L"http://files.test/a#b#c", plain, true, true,
       L"files.test", L"/a", 80, false},
      {"empty fragment", L"http://files.test/dir/#", plain, true, true,
       L"files.test", L"/dir/", 80, false},
      {"escaped mark kept", L"http://files.test/a%23b", plain, true, true,
       L"files.test", L"/a%23b", 80, false},
      {"other scheme accepted: filled, false", L"ftp://files.test/a.bin", ftp,
       false, true, L"files.test", L"/a.bin", 21, false},
      {"other scheme refused", L"ftp://files.test/a.bin", plain, false, false,
       L"", L"", 0, false},
      {"garbage", L"not a url", plain, false, false, L"", L"", 0, false},
      {"empty", L"", plain, false, false, L"", L"", 0, false},
      {"no host", L"http:///a", plain, false, false, L"", L"", 0, false},
      {"port out of range", L"http://files.test:99999/a", plain, false, false,
       L"", L"", 0, false},
      {"host of 511 fits", L"http://" + LongHost511 + L"/a", plain, true, true,
       LongHost511, L"/a", 80, false},
      {"host of 512 refused", L"http://" + LongHost512 + L"/a", plain, false,
       false, L"", L"", 0, false},
      {"path of 4095 fits", L"http://files.test" + LongPath4095, plain, true,
       true, L"files.test", LongPath4095, 80, false},
      {"path of 4096 refused", L"http://files.test" + LongPath4096, plain,
       false, false, L"", L"", 0, false},
  };
}

TEST_F(UrlExchangeTest, SplitUrlTable) {
  for (const SplitCase& c : SplitCases()) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    fakes::SetCrackOptions(c.options);
    UrlParts parts;
    parts.host = L"earlier-host";
    parts.requestPath = L"/earlier";
    parts.port = 7;
    parts.secure = true;

    EXPECT_EQ(ostrel::SplitUrl(c.url.c_str(), parts), c.result);
    if (c.filled) {
      EXPECT_EQ(parts.host, c.host);
      EXPECT_EQ(parts.requestPath, c.path);
      EXPECT_EQ(parts.port, c.port);
      EXPECT_EQ(parts.secure, c.secure);
    } else {
      EXPECT_EQ(parts.host, L"earlier-host");
      EXPECT_EQ(parts.requestPath, L"/earlier");
      EXPECT_EQ(parts.port, 7);
      EXPECT_TRUE(parts.secure);
    }

    // One crack of the NUL-terminated text, flags 0, with the two fixed
    // buffers and no other component asked for.
    const std::vector<FakeCall> calls = fakes::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "WinHttpCrackUrl");
    EXPECT_EQ(calls[0].text, c.url);
    EXPECT_EQ(calls[0].values, (std::vector<std::uint64_t>{0, 0, 512, 4096}));
    EXPECT_TRUE(calls[0].nulls);
  }
}

// --- The exchange ---

UrlParts Parts(bool secure) {
  UrlParts parts;
  parts.host = L"files.test";
  parts.requestPath = L"/r/a.bin?v=2";
  parts.port = 8080;
  parts.secure = secure;
  return parts;
}

constexpr wchar_t Header[] = L"Range: bytes=0-0\r\n";

std::vector<std::wstring> CloseKinds(const std::vector<FakeCall>& calls) {
  std::vector<std::wstring> kinds;
  for (const FakeCall& call : calls) {
    if (call.function == "WinHttpCloseHandle") kinds.push_back(call.text2);
  }
  return kinds;
}

struct FailureCase {
  FakeStage stage;
  bool opened;
  bool sent;
  std::vector<std::string> calls;
};

TEST_F(UrlExchangeTest, FailureAtEachStepClosesWhatWasOpened) {
  const std::string close = "WinHttpCloseHandle";
  const std::vector<std::string> opening = {
      "WinHttpOpen", "WinHttpConnect", "WinHttpOpenRequest",
      "WinHttpSetTimeouts", "WinHttpSetOption"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> calls = opening;
    calls.insert(calls.end(), tail.begin(), tail.end());
    return calls;
  };
  const std::vector<FailureCase> cases = {
      {FakeStage::None, true, true,
       with({"WinHttpAddRequestHeaders", "WinHttpSendRequest",
             "WinHttpReceiveResponse", close, close, close})},
      {FakeStage::Open, false, false, {"WinHttpOpen"}},
      {FakeStage::Connect,
       false,
       false,
       {"WinHttpOpen", "WinHttpConnect", close}},
      {FakeStage::OpenRequest,
       false,
       false,
       {"WinHttpOpen", "WinHttpConnect", "WinHttpOpenRequest", close, close}},
      // The timeouts are not needed for the exchange to go on.
      {FakeStage::SetTimeouts, true, true,
       with({"WinHttpAddRequestHeaders", "WinHttpSendRequest",
             "WinHttpReceiveResponse", close, close, close})},
      {FakeStage::SetOption, true, true,
       with({"WinHttpAddRequestHeaders", "WinHttpSendRequest",
             "WinHttpReceiveResponse", close, close, close})},
      {FakeStage::AddRequestHeaders, true, false,
       with({"WinHttpAddRequestHeaders", close, close, close})},
      {FakeStage::SendRequest, true, false,
       with({"WinHttpAddRequestHeaders", "WinHttpSendRequest", close, close,
             close})},
      {FakeStage::ReceiveResponse, true, false,
       with({"WinHttpAddRequestHeaders", "WinHttpSendRequest",
             "WinHttpReceiveResponse", close, close, close})},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    fakes::Reset();
    fakes::SetEarlyFault(
        [stage = c.stage](FakeStage at, const fakes::FakeRequest&) {
          return at == stage;
        });
    fakes::SetHandler([stage = c.stage](const fakes::FakeRequest&) {
      FakeResponse response;
      response.status = 206;
      response.failAt = stage;
      return response;
    });

    HttpExchange exchange;
    const bool opened = ostrel::OpenExchange(exchange, Parts(false));
    EXPECT_EQ(opened, c.opened);
    if (opened) {
      EXPECT_EQ(ostrel::SendExchange(exchange, Header), c.sent);
    }
    ostrel::CloseExchange(exchange);

    EXPECT_EQ(exchange.session, nullptr);
    EXPECT_EQ(exchange.connection, nullptr);
    EXPECT_EQ(exchange.request, nullptr);
    EXPECT_EQ(fakes::CallNamesOf(0), c.calls);
    const std::size_t closes = static_cast<std::size_t>(
        std::count(c.calls.begin(), c.calls.end(), close));
    const std::vector<std::wstring> order = {L"request", L"connection",
                                             L"session"};
    EXPECT_EQ(CloseKinds(fakes::CallsOf(0)),
              std::vector<std::wstring>(order.end() - closes, order.end()));
    EXPECT_EQ(fakes::OpenHandles(), 0);
    EXPECT_EQ(fakes::BadCloses(), 0);
    EXPECT_EQ(fakes::CloseOrderViolations(), 0);
  }
}

TEST_F(UrlExchangeTest, EveryCallCarriesTheFixedArguments) {
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    fakes::Reset();
    fakes::SetHandler([](const fakes::FakeRequest&) {
      FakeResponse response;
      response.status = 206;
      return response;
    });
    {
      HttpExchange exchange;
      ASSERT_TRUE(ostrel::OpenExchange(exchange, Parts(secure)));
      ASSERT_TRUE(ostrel::SendExchange(exchange, Header));
    }  // the destructor closes all three

    const std::vector<FakeCall> calls = fakes::CallsOf(0);
    ASSERT_EQ(calls.size(), 11u);
    EXPECT_EQ(calls[0].text, L"QuillmoorClientOstrel/1.0");
    EXPECT_EQ(calls[0].values, (std::vector<std::uint64_t>{4, 0}));
    EXPECT_TRUE(calls[0].nulls);  // no proxy, no bypass list
    EXPECT_EQ(calls[1].text, L"files.test");
    EXPECT_EQ(calls[1].values, (std::vector<std::uint64_t>{8080, 0}));
    EXPECT_EQ(calls[2].text2, L"GET");
    EXPECT_EQ(calls[2].text, L"/r/a.bin?v=2");
    EXPECT_EQ(calls[2].values,
              (std::vector<std::uint64_t>{secure ? 0x00800000u : 0u}));
    EXPECT_TRUE(calls[2].nulls);  // version, referrer, accept types
    EXPECT_EQ(calls[3].values,
              (std::vector<std::uint64_t>{15000, 15000, 30000, 30000}));
    // The wait for the response headers is bounded like every other wait.
    EXPECT_EQ(calls[4].function, "WinHttpSetOption");
    EXPECT_EQ(calls[4].handle, calls[2].handle);
    EXPECT_EQ(calls[4].values, (std::vector<std::uint64_t>{7, 30000, 4}));
    EXPECT_EQ(calls[5].text, Header);
    EXPECT_EQ(calls[5].values,
              (std::vector<std::uint64_t>{0xFFFFFFFFu, 0x20000000u}));
    EXPECT_EQ(calls[6].values, (std::vector<std::uint64_t>{0, 0, 0, 0}));
    EXPECT_TRUE(calls[6].nulls);
    EXPECT_TRUE(calls[7].nulls);
    EXPECT_EQ(CloseKinds(calls), (std::vector<std::wstring>{
                                     L"request", L"connection", L"session"}));

    // Exactly one header line reached the request.
    const std::vector<fakes::FakeRequest> requests = fakes::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers, Header);
    EXPECT_EQ(fakes::OpenHandles(), 0);
  }
}

TEST_F(UrlExchangeTest, CloseOfAnEmptyExchangeClosesNothing) {
  HttpExchange exchange;
  ostrel::CloseExchange(exchange);
  EXPECT_TRUE(fakes::Calls().empty());
}

// Windows before 8.1 refuses the automatic proxy type; the exchange then
// goes on over a session with the default proxy settings.
TEST_F(UrlExchangeTest, RefusedAutomaticProxyFallsBackToTheDefault) {
  fakes::SetEarlyFault([](FakeStage at, const fakes::FakeRequest& request) {
    return at == FakeStage::Open &&
           request.accessType == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
  });
  fakes::SetHandler([](const fakes::FakeRequest&) {
    FakeResponse response;
    response.status = 206;
    return response;
  });
  {
    HttpExchange exchange;
    ASSERT_TRUE(ostrel::OpenExchange(exchange, Parts(false)));
    ASSERT_TRUE(ostrel::SendExchange(exchange, Header));
  }

  std::vector<FakeCall> opens;
  for (const FakeCall& call : fakes::Calls()) {
    if (call.function == "WinHttpOpen") opens.push_back(call);
  }
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].values, (std::vector<std::uint64_t>{4, 0}));
  EXPECT_FALSE(opens[0].result);
  EXPECT_EQ(opens[1].values, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(opens[1].result);
  for (const FakeCall& open : opens) {
    EXPECT_EQ(open.text, L"QuillmoorClientOstrel/1.0");
    EXPECT_TRUE(open.nulls);  // no proxy, no bypass list
  }
  EXPECT_EQ(fakes::Requests().size(), 1u);
  EXPECT_EQ(fakes::OpenHandles(), 0);
}

// --- Queries and reads on an answered exchange ---

class AnsweredExchange : public UrlExchangeTest {
 protected:
  void Answer(FakeResponse response) {
    fakes::SetHandler(
        [response](const fakes::FakeRequest&) { return response; });
    ASSERT_TRUE(ostrel::OpenExchange(exchange_, Parts(false)));
    ASSERT_TRUE(ostrel::SendExchange(exchange_, Header));
  }
  // The arguments of the last WinHttpQueryHeaders call.
  FakeCall LastQuery() {
    FakeCall last;
    for (const FakeCall& call : fakes::CallsOf(0)) {
      if (call.function == "WinHttpQueryHeaders") last = call;
    }
    return last;
  }
  HttpExchange exchange_;
};

TEST_F(AnsweredExchange, StatusCode) {
  FakeResponse response;
  response.status = 206;
  Answer(response);
  EXPECT_EQ(ostrel::QueryStatusCode(exchange_), 206u);
  const FakeCall query = LastQuery();
  EXPECT_EQ(query.values, (std::vector<std::uint64_t>{0x20000013u, 4}));
  EXPECT_TRUE(query.nulls);
}

TEST_F(AnsweredExchange, StatusCodeIsZeroWhenTheQueryFails) {
  FakeResponse response;
  response.status = 0;
  Answer(response);
  EXPECT_EQ(ostrel::QueryStatusCode(exchange_), 0u);
  EXPECT_FALSE(LastQuery().result);
}

// A 256-byte buffer holds 127 UTF-16 characters and the NUL on Windows;
// natively a wide character takes sizeof(wchar_t) bytes, so the limit is
// derived from the buffer the same way the engine sizes it.
constexpr DWORD RangeBufferBytes = 256;
constexpr std::size_t FittingChars = RangeBufferBytes / sizeof(wchar_t) - 1;

std::wstring ContentRangeOfLength(std::size_t length) {
  const std::wstring start = L"bytes 0-0/";
  return start + std::wstring(length - start.size(), L'7');
}

TEST_F(AnsweredExchange, ContentRangeThatJustFits) {
  const std::wstring value = ContentRangeOfLength(FittingChars);
  FakeResponse response;
  response.status = 206;
  response.contentRange = value;
  Answer(response);
  wchar_t buffer[RangeBufferBytes / sizeof(wchar_t)];
  EXPECT_TRUE(ostrel::QueryContentRange(exchange_, buffer, sizeof buffer));
  EXPECT_EQ(std::wstring(buffer), value);
  const FakeCall query = LastQuery();
  EXPECT_EQ(query.values, (std::vector<std::uint64_t>{53, RangeBufferBytes}));
  EXPECT_TRUE(query.nulls);
}

TEST_F(AnsweredExchange, ContentRangeOneCharacterTooLong) {
  FakeResponse response;
  response.status = 206;
  response.contentRange = ContentRangeOfLength(FittingChars + 1);
  Answer(response);
  wchar_t buffer[RangeBufferBytes / sizeof(wchar_t)];
  std::memset(buffer, 0x5A, sizeof buffer);
  EXPECT_FALSE(ostrel::QueryContentRange(exchange_, buffer, sizeof buffer));
  // The buffer was cleared before the query.
  for (wchar_t c : buffer) ASSERT_EQ(c, L'\0');
}

TEST_F(AnsweredExchange, ContentRangeMissing) {
  FakeResponse response;
  response.status = 200;
  Answer(response);
  wchar_t buffer[RangeBufferBytes / sizeof(wchar_t)];
  EXPECT_FALSE(ostrel::QueryContentRange(exchange_, buffer, sizeof buffer));
}

// Read as text: the number query is 32 bits wide and saturates.
TEST_F(AnsweredExchange, ContentLengthIsReadWhole) {
  FakeResponse response;
  response.status = 200;
  response.contentLength = (std::uint64_t{5} << 30) + 7;
  Answer(response);
  std::uint64_t marked = 0xA5A5A5A5DEADBEEFull;
  EXPECT_TRUE(ostrel::QueryContentLength(exchange_, marked));
  EXPECT_EQ(marked, (std::uint64_t{5} << 30) + 7);
  const FakeCall query = LastQuery();
  EXPECT_EQ(query.values,
            (std::vector<std::uint64_t>{5, ostrel::ContentLengthBufferBytes}));
  EXPECT_TRUE(query.nulls);
}

TEST_F(AnsweredExchange, ContentLengthThatIsNoNumberLeavesSizeAlone) {
  for (const wchar_t* text : {L"-1", L"12x", L"99999999999999999999"}) {
    SCOPED_TRACE(fakes::Narrow(text));
    FakeResponse response;
    response.status = 200;
    response.contentLengthText = text;
    Answer(response);
    std::uint64_t size = 12345;
    EXPECT_FALSE(ostrel::QueryContentLength(exchange_, size));
    EXPECT_EQ(size, 12345u);
    ostrel::CloseExchange(exchange_);
  }
}

TEST_F(AnsweredExchange, ContentLengthMissingLeavesSizeAlone) {
  FakeResponse response;
  response.status = 200;
  Answer(response);
  std::uint64_t size = 12345;
  EXPECT_FALSE(ostrel::QueryContentLength(exchange_, size));
  EXPECT_EQ(size, 12345u);
}

TEST_F(AnsweredExchange, ReadBodyUntilTheEnd) {
  FakeResponse response;
  response.status = 206;
  response.body = "hello";
  response.chunk = 2;
  Answer(response);
  std::vector<unsigned char> buffer(ostrel::ReadBufferSize);
  std::string got;
  std::vector<std::uint32_t> counts;
  for (int i = 0; i < 5; ++i) {
    const std::uint32_t n = ostrel::ReadBody(exchange_, buffer.data());
    counts.push_back(n);
    got.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{2, 2, 1, 0, 0}));
  EXPECT_EQ(got, "hello");
  for (const FakeCall& call : fakes::CallsOf(0)) {
    if (call.function == "WinHttpReadData") {
      EXPECT_EQ(call.values[0], 1048576u);
      EXPECT_TRUE(call.result);
    }
  }
}

TEST_F(AnsweredExchange, ReadBodyFailureGivesZero) {
  FakeResponse response;
  response.status = 206;
  response.body = "hello";
  response.failReadAfter = 3;
  Answer(response);
  std::vector<unsigned char> buffer(ostrel::ReadBufferSize);
  EXPECT_EQ(ostrel::ReadBody(exchange_, buffer.data()), 3u);
  EXPECT_EQ(ostrel::ReadBody(exchange_, buffer.data()), 0u);
  const std::vector<FakeCall> calls = fakes::CallsOf(0);
  ASSERT_EQ(calls.back().function, "WinHttpReadData");
  EXPECT_FALSE(calls.back().result);  // a failure, not the end of the body
}

}  // namespace
