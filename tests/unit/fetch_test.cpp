// One attempt at one segment: the Content-Range scan, the Range header,
// the tests of the answer, and the transfer into the part file.
#include "engine/fetch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/cancel.h"
#include "engine/layout.h"
#include "fakes/fake_winhttp.h"
#include "fakes/kernel_script.h"
#include "fakes/test_support.h"

namespace {

using fakes::FakeCall;
using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeStage;
using ostrel::ContentRange;
using ostrel::Segment;

using fakes::GiB;
using fakes::Max64;
using fakes::MiB;
using fakes::S;

struct ScanCase {
  std::wstring text;
  int count;
  ContentRange values;  // the fields scanned; the others stay 0
};

TEST(ScanContentRange, Table) {
  const std::vector<ScanCase> cases = {
      // Accepted.
      {L"bytes 0-99/100", 3, {0, 99, 100}},
      {L"bytes0-99/100", 3, {0, 99, 100}},
      {L"bytes \t\r\n 0-99/100", 3, {0, 99, 100}},
      {L"bytes 0- 99/ 100", 3, {0, 99, 100}},
      {L"bytes 0-\t99/\n100", 3, {0, 99, 100}},
      {L"bytes 0-99/100 and more", 3, {0, 99, 100}},
      {L"bytes 0-99/100abc", 3, {0, 99, 100}},
      {L"bytes 5351931904-5368709119/5368709120",
       3,
       {5351931904ull, 5368709119ull, 5368709120ull}},
      {L"bytes 0-0/18446744073709551615", 3, {0, 0, Max64}},
      {L"bytes 007-08/09", 3, {7, 8, 9}},
      // The unit in any case, as HTTP compares it.
      {L"BYTES 0-99/100", 3, {0, 99, 100}},
      {L"Bytes 0-99/100", 3, {0, 99, 100}},
      {L"bYtEs0-99/100", 3, {0, 99, 100}},
      // Rejected.
      {L"bytes 0 -99/100", 1, {0, 0, 0}},
      {L"bytes 0-99 /100", 2, {0, 99, 0}},
      {L"BYTE 0-99/100", 0, {}},
      {L"BYTESS 0-99/100", 0, {}},
      {L" bytes 0-99/100", 0, {}},
      {L"bytes 0-99/*", 2, {0, 99, 0}},
      {L"bytes */100", 0, {}},
      {L"bytes +0-99/100", 0, {}},
      {L"bytes 0-+99/100", 1, {0, 0, 0}},
      {L"bytes 0-99/-100", 2, {0, 99, 0}},
      {L"bytes 0--99/100", 1, {0, 0, 0}},
      {L"bytes 0-99/18446744073709551616", 2, {0, 99, 0}},
      {L"bytes 18446744073709551616-1/2", 0, {}},
      {L"bytes 0-99", 2, {0, 99, 0}},
      {L"bytes 0-", 1, {0, 0, 0}},
      {L"bytes", 0, {}},
      {L"byte 0-99/100", 0, {}},
      {L"", 0, {}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(fakes::Narrow(c.text));
    ContentRange range;
    EXPECT_EQ(ostrel::ScanContentRange(c.text.c_str(), range), c.count);
    EXPECT_EQ(range.first, c.values.first);
    EXPECT_EQ(range.last, c.values.last);
    EXPECT_EQ(range.total, c.values.total);
  }
}

struct HeaderCase {
  std::uint64_t total;
  std::uint64_t index;
  std::wstring header;
  std::uint64_t length;
};

TEST(SegmentRangeHeader, OffsetsWrittenInFull) {
  const std::vector<HeaderCase> cases = {
      {1, 0, L"Range: bytes=0-0\r\n", 1},
      {40 * MiB, 1, L"Range: bytes=16777216-33554431\r\n", S},
      {40 * MiB, 2, L"Range: bytes=33554432-41943039\r\n", S / 2},
      {S + 1, 1, L"Range: bytes=16777216-16777216\r\n", 1},
      {5 * GiB, 319, L"Range: bytes=5351931904-5368709119\r\n", S},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(fakes::Narrow(c.header));
    const Segment segment = ostrel::SegmentBounds(c.index, c.total);
    EXPECT_EQ(segment.segmentLength, c.length);
    EXPECT_EQ(ostrel::SegmentRangeHeader(segment.firstByte, segment.lastByte),
              c.header);
  }
}

// --- FetchSegment ---

struct Reports {
  std::vector<std::uint64_t> values;
  std::vector<std::uint64_t> totals;
  int nonzeroAt = -1;  // the call (from 0) that returns nonzero
};

std::int32_t RecordReport(std::uint64_t downloaded, std::uint64_t total,
                          void* context) {
  Reports& reports = *static_cast<Reports*>(context);
  reports.values.push_back(downloaded);
  reports.totals.push_back(total);
  return static_cast<int>(reports.values.size()) - 1 == reports.nonzeroAt ? 1
                                                                          : 0;
}

class FetchTest : public fakes::PartsDirTest {
 protected:
  // One attempt at segment `index` of a resource of `total` bytes, with
  // `downloaded` already counted by other segments.
  bool Fetch(std::uint64_t total, std::uint64_t index,
             std::uint64_t downloaded = 0, bool withCallback = true,
             std::wstring partPath = L"") {
    ostrel::WorkerContext context(
        ostrel::SegmentCount(total), total, partsDir_, parts_, 1,
        withCallback ? RecordReport : nullptr, &reports_);
    context.downloaded.store(downloaded);
    segment_ = ostrel::SegmentBounds(index, total);
    if (partPath.empty()) partPath = ostrel::PartFilePath(partsDir_, index);
    answer_ = ostrel::BusyAnswer{};
    const bool result =
        ostrel::FetchSegment(context, segment_, partPath, answer_);
    EXPECT_EQ(context.downloaded.load(), downloaded);
    EXPECT_EQ(fakes::OpenHandles(), 0);
    EXPECT_EQ(fakes::BadCloses(), 0);
    EXPECT_EQ(fakes::CloseOrderViolations(), 0);
    return result;
  }

  std::filesystem::path Part(std::uint64_t index) const {
    return dir_ / "out.parts" / ("part_" + std::to_string(index));
  }

  static std::vector<std::uint64_t> ReadSizes() {
    std::vector<std::uint64_t> sizes;
    for (const FakeCall& call : fakes::Calls()) {
      if (call.function == "WinHttpReadData") {
        EXPECT_EQ(call.values[0], 1048576u);
        sizes.push_back(call.values[1]);
      }
    }
    return sizes;
  }

  // Serves the resource correctly, then lets `change` spoil the answer.
  void Serve(std::uint64_t total, std::uint32_t chunk,
             std::function<void(FakeResponse&)> change = nullptr) {
    fakes::SetHandler([=](const FakeRequest& request) {
      FakeResponse response = fakes::RangeResponse(request, total, chunk);
      if (change) change(response);
      return response;
    });
  }

  Reports reports_;
  Segment segment_{};
  ostrel::BusyAnswer answer_;
};

TEST_F(FetchTest, WholeSegmentWithAReportPerRead) {
  const std::uint64_t total = S + 2 * MiB + 5;
  Serve(total, 700000);
  EXPECT_TRUE(Fetch(total, 1, 1000));

  EXPECT_TRUE(fakes::HoldsPattern(Part(1), S, 2 * MiB + 5));
  const std::vector<FakeRequest> requests = fakes::Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers, L"Range: bytes=16777216-18874372\r\n");
  EXPECT_EQ(requests[0].path, L"/f.bin");
  EXPECT_EQ(requests[0].port, 8080);
  // Three reads with data, then the end of the body.
  EXPECT_EQ(ReadSizes(),
            (std::vector<std::uint64_t>{700000, 700000, 697157, 0}));
  EXPECT_EQ(reports_.values,
            (std::vector<std::uint64_t>{1000 + 700000, 1000 + 1400000,
                                        1000 + 2097157}));
  EXPECT_EQ(reports_.totals, std::vector<std::uint64_t>(3, total));
  EXPECT_FALSE(ostrel::CancelRequested());
}

TEST_F(FetchTest, LongestContentRangeThatFitsIsAccepted) {
  constexpr std::size_t fitting =
      ostrel::SegmentRangeBufferBytes / sizeof(wchar_t) - 1;
  Serve(100, 0, [](FakeResponse& response) {
    *response.contentRange += L" ";
    response.contentRange->resize(fitting, L'x');
  });
  EXPECT_TRUE(Fetch(100, 0));
  EXPECT_TRUE(fakes::HoldsPattern(Part(0), 0, 100));
}

struct RejectCase {
  const char* name;
  std::function<void(FakeResponse&)> change;
  FakeStage earlyFault;
};

TEST_F(FetchTest, RejectedAnswersLeaveThePartFileAlone) {
  constexpr std::size_t tooLong =
      ostrel::SegmentRangeBufferBytes / sizeof(wchar_t);
  const std::uint64_t total = 40 * MiB;  // segment 1: 16777216-33554431
  auto range = [](const wchar_t* text) {
    return [text](FakeResponse& response) { response.contentRange = text; };
  };
  const std::vector<RejectCase> cases = {
      {"200 with the whole body",
       [](FakeResponse& response) { response.status = 200; }, FakeStage::None},
      {"status query fails",
       [](FakeResponse& response) { response.status = 0; }, FakeStage::None},
      {"416", [](FakeResponse& response) { response.status = 416; },
       FakeStage::None},
      {"no Content-Range",
       [](FakeResponse& response) { response.contentRange.reset(); },
       FakeStage::None},
      {"wrong first", range(L"bytes 16777217-33554431/41943040"),
       FakeStage::None},
      {"wrong last", range(L"bytes 16777216-33554430/41943040"),
       FakeStage::None},
      {"wrong total", range(L"bytes 16777216-33554431/41943041"),
       FakeStage::None},
      {"total *", range(L"bytes 16777216-33554431/*"), FakeStage::None},
      {"range *", range(L"bytes */41943040"), FakeStage::None},
      {"blank before -", range(L"bytes 16777216 -33554431/41943040"),
       FakeStage::None},
      {"Content-Range too long",
       [](FakeResponse& response) {
         *response.contentRange += L" ";
         response.contentRange->resize(tooLong, L'x');
       },
       FakeStage::None},
      {"send fails",
       [](FakeResponse& response) { response.failAt = FakeStage::SendRequest; },
       FakeStage::None},
      {"no response",
       [](FakeResponse& response) {
         response.failAt = FakeStage::ReceiveResponse;
       },
       FakeStage::None},
      {"no session", nullptr, FakeStage::Open},
      {"no connection", nullptr, FakeStage::Connect},
      {"no request", nullptr, FakeStage::OpenRequest},
      {"header refused", nullptr, FakeStage::AddRequestHeaders},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    reports_ = Reports{};
    fakes::WriteBytes(Part(1), "keep");
    Serve(total, 0, c.change);
    fakes::SetEarlyFault(
        [stage = c.earlyFault](FakeStage at, const FakeRequest&) {
          return at == stage;
        });
    EXPECT_FALSE(Fetch(total, 1));
    EXPECT_EQ(fakes::ReadBytes(Part(1)), "keep");
    EXPECT_TRUE(ReadSizes().empty());
    EXPECT_TRUE(reports_.values.empty());
    EXPECT_FALSE(answer_.busy);
  }
}

struct BusyCase {
  std::uint32_t status;
  std::optional<std::wstring> retryAfter;
  bool busy;
  bool given;
  std::uint64_t seconds;
};

// 503 and 429 are the server's "busy", told to the worker with the wait
// its Retry-After names in seconds; nothing else is read from the answer.
TEST_F(FetchTest, BusyAnswersAreToldWithTheirRetryAfter) {
  const std::vector<BusyCase> cases = {
      {503, std::nullopt, true, false, 0},
      {429, std::nullopt, true, false, 0},
      {503, L"7", true, true, 7},
      {429, L"0", true, true, 0},
      {503, L" 120\t", true, true, 120},
      {503, L"18446744073709551615", true, true, Max64},
      {503, L"18446744073709551616", true, false, 0},
      {503, L"Wed, 21 Oct 2026 07:28:00 GMT", true, false, 0},
      {503, L"1.5", true, false, 0},
      {503, L"-1", true, false, 0},
      {503, L"", true, false, 0},
      {503, std::wstring(ostrel::RetryAfterBufferBytes / sizeof(wchar_t), L'1'),
       true, false, 0},
      {500, L"7", false, false, 0},
      {502, L"7", false, false, 0},
      {404, std::nullopt, false, false, 0},
      {200, L"7", false, false, 0},
  };
  for (const BusyCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.status << " "
                 << fakes::Narrow(c.retryAfter.value_or(L"(none)")));
    fakes::Reset();
    fakes::WriteBytes(Part(0), "keep");
    Serve(5000, 0, [&c](FakeResponse& response) {
      response.status = c.status;
      response.retryAfter = c.retryAfter;
    });
    EXPECT_FALSE(Fetch(5000, 0));
    EXPECT_EQ(answer_.busy, c.busy);
    EXPECT_EQ(answer_.retryAfterGiven, c.given);
    EXPECT_EQ(answer_.retryAfterSeconds, c.seconds);
    EXPECT_EQ(fakes::ReadBytes(Part(0)), "keep");
    EXPECT_TRUE(ReadSizes().empty());
  }
}

TEST_F(FetchTest, RejectedAnswerCreatesNoPartFile) {
  Serve(100, 0, [](FakeResponse& response) { response.status = 200; });
  EXPECT_FALSE(Fetch(100, 0));
  EXPECT_FALSE(std::filesystem::exists(Part(0)));
}

TEST_F(FetchTest, CancelBeforeTheFirstReadLeavesAnEmptyPart) {
  fakes::WriteBytes(Part(0), "old content");
  Serve(5000, 0);
  ostrel::RequestCancel();
  EXPECT_FALSE(Fetch(5000, 0));
  EXPECT_EQ(fakes::Requests().size(), 1u);
  EXPECT_TRUE(ReadSizes().empty());
  EXPECT_TRUE(reports_.values.empty());
  ASSERT_TRUE(std::filesystem::exists(Part(0)));
  EXPECT_EQ(std::filesystem::file_size(Part(0)), 0u);
  EXPECT_TRUE(ostrel::CancelRequested());
}

TEST_F(FetchTest, NonzeroCallbackOnTheCompletingReportFails) {
  Serve(3 * MiB, 0);
  reports_.nonzeroAt = 2;  // the third and last report
  EXPECT_FALSE(Fetch(3 * MiB, 0));
  EXPECT_TRUE(fakes::HoldsPattern(Part(0), 0, 3 * MiB));
  EXPECT_EQ(reports_.values,
            (std::vector<std::uint64_t>{MiB, 2 * MiB, 3 * MiB}));
  // No read after the cancelling report, not even the one that ends it.
  EXPECT_EQ(ReadSizes().size(), 3u);
  EXPECT_TRUE(ostrel::CancelRequested());
}

TEST_F(FetchTest, NonzeroCallbackStopsAfterItsRead) {
  Serve(5 * MiB, 0);
  reports_.nonzeroAt = 1;
  EXPECT_FALSE(Fetch(5 * MiB, 0));
  EXPECT_EQ(ReadSizes().size(), 2u);
  EXPECT_TRUE(fakes::HoldsPattern(Part(0), 0, 2 * MiB));
}

TEST_F(FetchTest, CancelWithoutCallbackIsSeenAfterEveryRead) {
  Serve(5 * MiB, 0, [](FakeResponse& response) {
    response.onRead = [](std::uint64_t offset) {
      if (offset == MiB) ostrel::RequestCancel();
    };
  });
  EXPECT_FALSE(Fetch(5 * MiB, 0, 0, false));
  EXPECT_EQ(ReadSizes().size(), 2u);
  EXPECT_TRUE(fakes::HoldsPattern(Part(0), 0, 2 * MiB));
}

struct TruncatedCase {
  const char* name;
  std::function<void(FakeResponse&)> change;
};

TEST_F(FetchTest, BodyEndingEarlyFailsAfterItsBytesWereReported) {
  const std::uint64_t length = 2 * MiB + 10;
  const std::vector<TruncatedCase> cases = {
      {"short body",
       [=](FakeResponse& response) { response.endAfter = length - 10; }},
      {"read fails",
       [=](FakeResponse& response) { response.failReadAfter = length - 10; }},
  };
  for (const TruncatedCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    reports_ = Reports{};
    Serve(length, 0, c.change);
    EXPECT_FALSE(Fetch(length, 0, 7));
    EXPECT_TRUE(fakes::HoldsPattern(Part(0), 0, length - 10));
    EXPECT_EQ(reports_.values,
              (std::vector<std::uint64_t>{7 + MiB, 7 + 2 * MiB}));
  }
}

TEST_F(FetchTest, BodyLongerThanTheSegmentStopsAtTheFirstReadPastIt) {
  const std::uint64_t length = 2 * MiB + 3;
  Serve(length, 0,
        [](FakeResponse& response) { response.bodyLength = 100 * MiB; });
  EXPECT_FALSE(Fetch(length, 0));
  // The third read takes the attempt past the segment; nothing after it.
  EXPECT_EQ(ReadSizes(), (std::vector<std::uint64_t>{MiB, MiB, MiB}));
  EXPECT_TRUE(fakes::HoldsPattern(Part(0), 0, 3 * MiB));
  EXPECT_EQ(reports_.values,
            (std::vector<std::uint64_t>{MiB, 2 * MiB, 3 * MiB}));
}

TEST_F(FetchTest, OneByteTooManyFails) {
  Serve(1000, 0, [](FakeResponse& response) { response.bodyLength = 1001; });
  EXPECT_FALSE(Fetch(1000, 0));
  EXPECT_EQ(ReadSizes(), (std::vector<std::uint64_t>{1001}));
  EXPECT_TRUE(fakes::HoldsPattern(Part(0), 0, 1001));
}

TEST_F(FetchTest, FailedCloseFails) {
  // A small body stays in the stream's buffer until the close, which then
  // cannot write it.
  Serve(100, 0);
  const fakes::FileSizeLimit fullDisk(0);
  EXPECT_FALSE(Fetch(100, 0));
  EXPECT_EQ(reports_.values, (std::vector<std::uint64_t>{100}));
  EXPECT_FALSE(ostrel::CancelRequested());
}

TEST_F(FetchTest, FailedWriteIsNeitherCountedNorReported) {
  Serve(3 * MiB, 0);
  const fakes::FileSizeLimit fullDisk(0);
  EXPECT_FALSE(Fetch(3 * MiB, 0));
  EXPECT_EQ(ReadSizes().size(), 1u);
  EXPECT_TRUE(reports_.values.empty());
}

TEST_F(FetchTest, PartFileThatCannotBeOpenedFails) {
  Serve(100, 0);
  EXPECT_FALSE(Fetch(100, 0, 0, true, dir_.W("missing-dir/part_0")));
  EXPECT_EQ(fakes::Requests().size(), 1u);
  EXPECT_TRUE(ReadSizes().empty());
  EXPECT_TRUE(reports_.values.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing-dir"));
}

TEST_F(FetchTest, EachAttemptStartsAfresh) {
  // A longer leftover is truncated by the next successful attempt.
  fakes::WriteBytes(Part(0), std::string(5000, 'z'));
  Serve(1000, 0);
  EXPECT_TRUE(Fetch(1000, 0));
  EXPECT_TRUE(fakes::HoldsPattern(Part(0), 0, 1000));
  EXPECT_EQ(fakes::Exchanges(), 1u);
  reports_ = Reports{};
  EXPECT_TRUE(Fetch(1000, 0, 50));
  EXPECT_EQ(fakes::Exchanges(), 2u);
  EXPECT_EQ(reports_.values, (std::vector<std::uint64_t>{1050}));
}

struct HeldPartCase {
  const char* name;
  fakes::KernelCall call;     // the call that fails
  std::vector<DWORD> errors;  // the first ones fail with these
  DWORD then;                 // and every later one with this
  bool fetched;
  std::size_t creates;
};

// A part whose delete is still pending, or that a scanner holds, cannot be
// created again at once; the attempt waits for it a little instead of
// failing.
TEST_F(FetchTest, PartHeldForAMomentIsCreatedAfterAWait) {
  using fakes::KernelCall;
  const std::vector<HeldPartCase> cases = {
      {"create: two sharing violations",
       KernelCall::CreateFile,
       {ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
       0,
       true,
       3},
      {"create: a pending delete",
       KernelCall::CreateFile,
       {ERROR_ACCESS_DENIED},
       0,
       true,
       2},
      // The old part stands, so the create fails as the file exists; the
      // delete's reason is the one that counts.
      {"delete: held twice",
       KernelCall::DeleteFile,
       {ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
       0,
       true,
       3},
      {"create: held for good",
       KernelCall::CreateFile,
       {},
       ERROR_SHARING_VIOLATION,
       false,
       6},
      {"create: another error is not waited for",
       KernelCall::CreateFile,
       {},
       ERROR_DISK_FULL,
       false,
       1},
  };
  for (const HeldPartCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    fakes::WriteBytes(Part(0), "an old attempt");
    Serve(1000, 0);
    fakes::KernelScript kernel;
    kernel.Fail(c.call, "part_0", c.errors, c.then);

    EXPECT_EQ(Fetch(1000, 0), c.fetched);
    EXPECT_EQ(kernel.Count(KernelCall::CreateFile, "part_0"), c.creates);
    EXPECT_EQ(fakes::Exchanges(), 1u);
    if (c.fetched) {
      EXPECT_TRUE(fakes::HoldsPattern(Part(0), 0, 1000));
    }
  }
}

}  // namespace
