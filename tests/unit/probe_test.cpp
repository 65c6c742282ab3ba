// The size probe: the total parse, the decision table over status,
// Content-Range and Content-Length, and GetRemoteFileSizeW around it.
#include "engine/probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/cancel.h"
#include "fakes/fake_winhttp.h"
#include "fakes/test_support.h"
#include "ostrel.h"

namespace {

using fakes::FakeCall;
using fakes::FakeRequest;
using fakes::FakeResponse;

using fakes::Max64;
constexpr wchar_t ProbeHeader[] = L"Range: bytes=0-0\r\n";
// The probe's Content-Range buffer in characters, without the NUL.
constexpr std::size_t FittingChars =
    ostrel::ProbeRangeBufferBytes / sizeof(wchar_t) - 1;

// A Content-Range of exactly `length` characters with the total 4096,
// padded with trailing text that the parse ignores.
std::wstring RangeOfLength(std::size_t length) {
  const std::wstring start = L"bytes 0-0/4096 ";
  return start + std::wstring(length - start.size(), L'x');
}

struct TotalCase {
  std::wstring text;
  std::uint64_t total;
};

// 0 is no total: what a "*", a sign of "-" or a number past 64 bits gives.
TEST(ParseTotal, ReadsAnUnsignedTotalOrNone) {
  const std::wstring nines21(21, L'9');
  const std::vector<TotalCase> cases = {
      {L"1048576", 1048576},
      {L" \t\n\v\f\r42", 42},
      {L"+42", 42},
      {L"-5", 0},
      {L"-16777216", 0},
      {L" -5", 0},
      {L"-0", 0},
      {L"*", 0},
      {L"", 0},
      {L"+", 0},
      {L" - 5", 0},
      {L"+-5", 0},
      {L"123abc", 123},
      {L"123 456", 123},
      {L"007", 7},
      {L"18446744073709551615", Max64},
      {L"18446744073709551616", 0},
      {nines21, 0},
      {L"-" + nines21, 0},
      {L"0000000000000000000000000018446744073709551615", Max64},
      {L"0000000000000000000000000000000000000000000042", 42},
  };
  for (const TotalCase& c : cases) {
    SCOPED_TRACE(fakes::Narrow(c.text));
    EXPECT_EQ(ostrel::ParseTotal(c.text.c_str()), c.total);
  }
}

class ProbeTest : public fakes::EngineTest {
 protected:
  static ostrel::UrlParts Parts() {
    ostrel::UrlParts parts;
    parts.host = L"files.test";
    parts.requestPath = L"/big.bin";
    parts.port = 8080;
    return parts;
  }

  // Checks what every probe does, whatever it decides: one exchange, one
  // request with the one-byte range, no body read, everything closed.
  static void ExpectOneHeadersOnlyExchange() {
    EXPECT_EQ(fakes::Exchanges(), 1u);
    const std::vector<FakeRequest> requests = fakes::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers, ProbeHeader);
    EXPECT_EQ(requests[0].verb, L"GET");
    for (const FakeCall& call : fakes::Calls()) {
      EXPECT_NE(call.function, "WinHttpReadData");
    }
    EXPECT_EQ(fakes::OpenHandles(), 0);
    EXPECT_EQ(fakes::BadCloses(), 0);
  }

  static bool AskedForContentLength() {
    for (const FakeCall& call : fakes::Calls()) {
      if (call.function == "WinHttpQueryHeaders" && call.values[0] == 5u) {
        return true;
      }
    }
    return false;
  }
};

struct DecisionCase {
  const char* name;
  std::uint32_t status;
  std::optional<std::wstring> contentRange;
  std::optional<std::uint64_t> contentLength;
  bool result;
  std::uint64_t size;  // when result is true
  bool asksLength;     // the Content-Length fallback is consulted
  // The Content-Length's text, in place of contentLength's digits.
  std::optional<std::wstring> lengthText = std::nullopt;
};

std::vector<DecisionCase> DecisionCases() {
  const std::wstring tooLong = RangeOfLength(FittingChars + 1);
  const std::wstring fits = RangeOfLength(FittingChars);
  return {
      {"206 with a total", 206, L"bytes 0-0/1048576", 1, true, 1048576, false},
      {"206 with a total above 32 bits", 206, L"bytes 0-0/5368709120", 1, true,
       5368709120ull, false},
      {"206, total *", 206, L"bytes 0-0/*", 1, false, 0, false},
      {"206, total 0", 206, L"bytes 0-0/0", 1, false, 0, false},
      {"206 without Content-Range", 206, std::nullopt, 1, false, 0, false},
      {"206 without a slash", 206, L"bytes 0-0", 1, false, 0, false},
      {"200 with Content-Length 700", 200, std::nullopt, 700, true, 700, true},
      {"200 with Content-Length 0", 200, std::nullopt, 0, true, 0, true},
      {"200, total *, Content-Length", 200, L"bytes 0-0/*", 700, true, 700,
       true},
      {"200, total 0, Content-Length", 200, L"bytes 0-0/0", 5, true, 5, true},
      {"200 without either header", 200, std::nullopt, std::nullopt, false, 0,
       true},
      {"200 with a total wins over Content-Length", 200, L"bytes 0-0/900", 700,
       true, 900, false},
      {"416 with total 4096", 416, L"bytes */4096", std::nullopt, true, 4096,
       false},
      {"404 with Content-Length", 404, std::nullopt, 700, false, 0, false},
      {"status query fails, total given", 0, L"bytes 0-0/77", std::nullopt,
       true, 77, false},
      {"mismatched range, total counts", 206, L"bytes 100-200/5000", 1, true,
       5000, false},
      {"only the text after the last slash", 206, L"a/b/c/123", 1, true, 123,
       false},
      {"negative total is none, 206", 206, L"bytes 0-0/-16777216", 1, false, 0,
       false},
      {"negative total is none, 200", 200, L"bytes 0-0/-5", 700, true, 700,
       true},
      {"total past 64 bits is none, 206", 206,
       L"bytes 0-0/" + std::wstring(21, L'9'), 1, false, 0, false},
      {"total past 64 bits is none, 200", 200,
       L"bytes 0-0/18446744073709551616", 700, true, 700, true},
      {"largest total", 206, L"bytes 0-0/18446744073709551615", 1, true, Max64,
       false},
      {"200 with a 5 GiB Content-Length", 200, std::nullopt, 5368709120ull,
       true, 5368709120ull, true},
      {"200 with the largest Content-Length", 200, std::nullopt, Max64, true,
       Max64, true},
      {"Content-Length with white space", 200, std::nullopt, std::nullopt, true,
       700, true, L" 700 "},
      {"Content-Length past 64 bits", 200, std::nullopt, std::nullopt, false, 0,
       true, L"18446744073709551616"},
      {"negative Content-Length", 200, std::nullopt, std::nullopt, false, 0,
       true, L"-5"},
      {"Content-Length with a plus", 200, std::nullopt, std::nullopt, false, 0,
       true, L"+700"},
      {"Content-Length with text after it", 200, std::nullopt, std::nullopt,
       false, 0, true, L"700abc"},
      {"two Content-Length values", 200, std::nullopt, std::nullopt, false, 0,
       true, L"700, 700"},
      {"empty Content-Length", 200, std::nullopt, std::nullopt, false, 0, true,
       L""},
      {"hexadecimal Content-Length", 200, std::nullopt, std::nullopt, false, 0,
       true, L"0x10"},
      {"longest Content-Range that fits", 206, fits, 1, true, 4096, false},
      {"too long Content-Range is missing, 206", 206, tooLong, 1, false, 0,
       false},
      {"too long Content-Range is missing, 200", 200, tooLong, 33, true, 33,
       true},
  };
}

TEST_F(ProbeTest, DecisionTable) {
  for (const DecisionCase& c : DecisionCases()) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    fakes::SetHandler([c](const FakeRequest&) {
      FakeResponse response;
      response.status = c.status;
      response.contentRange = c.contentRange;
      response.contentLength = c.contentLength;
      response.contentLengthText = c.lengthText;
      response.body = "x";
      return response;
    });
    std::uint64_t size = 0;
    EXPECT_EQ(ostrel::ProbeRemoteSize(Parts(), size), c.result);
    if (c.result) {
      EXPECT_EQ(size, c.size);
    }
    EXPECT_EQ(AskedForContentLength(), c.asksLength);
    ExpectOneHeadersOnlyExchange();
  }
}

TEST_F(ProbeTest, FailedExchangeFailsTheProbe) {
  for (const fakes::FakeStage stage :
       {fakes::FakeStage::Open, fakes::FakeStage::Connect,
        fakes::FakeStage::OpenRequest, fakes::FakeStage::AddRequestHeaders,
        fakes::FakeStage::SendRequest, fakes::FakeStage::ReceiveResponse}) {
    SCOPED_TRACE(static_cast<int>(stage));
    fakes::Reset();
    fakes::SetEarlyFault([stage](fakes::FakeStage at, const FakeRequest&) {
      return at == stage;
    });
    fakes::SetHandler([stage](const FakeRequest&) {
      FakeResponse response;
      response.status = 206;
      response.contentRange = L"bytes 0-0/10";
      response.failAt = stage;
      return response;
    });
    std::uint64_t size = 0;
    EXPECT_FALSE(ostrel::ProbeRemoteSize(Parts(), size));
    // One request, never retried; a refused session open is tried once
    // more with the default proxy settings, which the fake counts as a
    // second exchange.
    EXPECT_EQ(fakes::Exchanges(), stage == fakes::FakeStage::Open ? 2u : 1u);
    EXPECT_EQ(fakes::OpenHandles(), 0);
    EXPECT_EQ(fakes::BadCloses(), 0);
  }
}

// --- GetRemoteFileSizeW ---

constexpr std::uint64_t Sentinel = 0x0123456789ABCDEFull;

TEST_F(ProbeTest, NullArgumentsAreRefusedWithoutARequest) {
  fakes::SetHandler(fakes::RangeServer(100));
  std::uint64_t size = Sentinel;
  EXPECT_EQ(GetRemoteFileSizeW(nullptr, &size), ResultBadArgument);
  EXPECT_EQ(size, Sentinel);
  EXPECT_EQ(GetRemoteFileSizeW(L"http://files.test/a", nullptr),
            ResultBadArgument);
  EXPECT_EQ(GetRemoteFileSizeW(nullptr, nullptr), ResultBadArgument);
  EXPECT_TRUE(fakes::Calls().empty());
}

TEST_F(ProbeTest, SizeWrittenWholeOnSuccess) {
  const std::uint64_t total = (std::uint64_t{5} << 30) + 3;
  fakes::SetHandler(fakes::RangeServer(total));
  std::uint64_t size = Sentinel;
  EXPECT_EQ(
      GetRemoteFileSizeW(L"http://files.test:8080/dir/big.bin?v=1", &size),
      ResultOk);
  EXPECT_EQ(size, total);
  ExpectOneHeadersOnlyExchange();
  const FakeRequest request = fakes::Requests().at(0);
  EXPECT_EQ(request.host, L"files.test");
  EXPECT_EQ(request.port, 8080);
  EXPECT_EQ(request.path, L"/dir/big.bin?v=1");
  EXPECT_EQ(request.flags, 0u);
}

TEST_F(ProbeTest, ZeroSizeIsWritten) {
  fakes::SetHandler([](const FakeRequest&) {
    FakeResponse response;
    response.status = 200;
    response.contentLength = 0;
    return response;
  });
  std::uint64_t size = Sentinel;
  EXPECT_EQ(GetRemoteFileSizeW(L"https://files.test/empty", &size), ResultOk);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(fakes::Requests().at(0).flags, 0x00800000u);
}

struct RefusedUrl {
  const char* name;
  std::wstring url;
  bool acceptFtp;
  std::uint64_t exchanges;
};

TEST_F(ProbeTest, FailureLeavesTheSizeAlone) {
  const std::vector<RefusedUrl> cases = {
      {"empty URL", L"", false, 0},
      {"garbage", L"::::", false, 0},
      {"other scheme refused by the cracker", L"ftp://files.test/a", false, 0},
      {"other scheme accepted by the cracker", L"ftp://files.test/a", true, 0},
      {"probe fails", L"http://files.test/missing", false, 1},
  };
  for (const RefusedUrl& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    fakes::CrackOptions options;
    options.acceptFtp = c.acceptFtp;
    fakes::SetCrackOptions(options);
    // Without a handler every request is answered 404 with no headers.
    std::uint64_t size = Sentinel;
    EXPECT_EQ(GetRemoteFileSizeW(c.url.c_str(), &size), ResultProbeFailed);
    EXPECT_EQ(size, Sentinel);
    EXPECT_EQ(fakes::Exchanges(), c.exchanges);
    EXPECT_EQ(fakes::OpenHandles(), 0);
  }
}

TEST_F(ProbeTest, CancelFlagIsNeitherReadNorWritten) {
  fakes::SetHandler(fakes::RangeServer(4096));
  for (const bool set : {true, false}) {
    SCOPED_TRACE(set ? "flag set" : "flag clear");
    if (set) {
      CancelDownload();
    } else {
      ostrel::ClearCancel();
    }
    std::uint64_t size = 0;
    EXPECT_EQ(GetRemoteFileSizeW(L"http://files.test/a", &size), ResultOk);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(ostrel::CancelRequested(), set);
  }
}

}  // namespace
