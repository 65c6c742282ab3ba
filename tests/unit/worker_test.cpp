// Segment workers: claims, resume of complete part files, retries with
// back-off, giving up, and cancellation as the workers meet it.
#include "engine/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/cancel.h"
#include "engine/layout.h"
#include "fakes/fake_winhttp.h"
#include "fakes/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using fakes::FakeRequest;
using fakes::FakeResponse;

using fakes::S;

struct Reports {
  std::mutex mutex;
  std::vector<std::uint64_t> values;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int nonzeroAt = -1;
};

std::int32_t RecordReport(std::uint64_t downloaded, std::uint64_t /*total*/,
                          void* context) {
  Reports& reports = *static_cast<Reports*>(context);
  if (reports.inside.fetch_add(1) != 0) reports.overlapped = true;
  int index;
  {
    std::lock_guard<std::mutex> lock(reports.mutex);
    reports.values.push_back(downloaded);
    index = static_cast<int>(reports.values.size()) - 1;
  }
  reports.inside.fetch_sub(1);
  return index == reports.nonzeroAt ? 1 : 0;
}

// A server that answers every range request with a failure, noting when.
struct FailingServer {
  std::mutex mutex;
  std::vector<Clock::time_point> times;
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return times.size();
  }
};

class WorkerTest : public fakes::PartsDirTest {
 protected:
  std::unique_ptr<ostrel::WorkerContext> Context(std::uint64_t total,
                                                 std::int32_t attempts,
                                                 bool withCallback = true) {
    return std::make_unique<ostrel::WorkerContext>(
        ostrel::SegmentCount(total), total, partsDir_, parts_, attempts,
        withCallback ? RecordReport : nullptr, &reports_);
  }

  // Starts `workers` workers and waits for all of them.
  static void Run(ostrel::WorkerContext& context, int workers) {
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) {
      ASSERT_TRUE(ostrel::SpawnSegmentWorker(context, threads));
    }
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(workers));
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(context.activeWorkers.load(), 0);
  }

  void ServeFailures() {
    fakes::SetHandler([this](const FakeRequest&) {
      std::lock_guard<std::mutex> lock(failing_.mutex);
      failing_.times.push_back(Clock::now());
      FakeResponse response;
      response.status = 503;
      return response;
    });
  }

  std::filesystem::path Part(std::uint64_t index) const {
    return dir_ / "out.parts" / ("part_" + std::to_string(index));
  }

  static int RangeRequests() {
    int count = 0;
    for (const FakeRequest& request : fakes::Requests()) {
      if (request.headers.rfind(L"Range: bytes=", 0) == 0) ++count;
    }
    return count;
  }

  Reports reports_;
  FailingServer failing_;
};

TEST(Backoff, DelayTable) {
  const std::vector<std::pair<std::int32_t, std::uint32_t>> cases = {
      {0, 1000},    {1, 2000},
      {2, 4000},    {3, 8000},
      {4, 16000},   {5, 32000},
      {6, 32000},   {19, 32000},
      {100, 32000}, {std::numeric_limits<std::int32_t>::max(), 32000},
  };
  for (const auto& [attempt, delay] : cases) {
    EXPECT_EQ(ostrel::BackoffDelayMs(attempt), delay) << attempt;
  }
}

struct DelayCase {
  std::int32_t attempt;
  ostrel::BusyAnswer answer;
  std::uint32_t delay;
};

// A busy server's Retry-After replaces the back-off up to the back-off's
// ceiling; any other answer, or a longer wait, keeps the back-off.
TEST(Backoff, RetryAfterWithinTheCeilingReplacesIt) {
  const std::vector<DelayCase> cases = {
      {0, {false, false, 0}, 1000},
      {3, {true, false, 0}, 8000},
      {0, {true, true, 5}, 5000},
      {6, {true, true, 5}, 5000},
      {2, {true, true, 32}, 32000},
      {2, {true, true, 33}, 4000},
      {2, {true, true, fakes::Max64}, 4000},
      {1, {true, true, std::uint64_t{1} << 32}, 2000},
      // At least one step: no worker asks again at once.
      {4, {true, true, 0}, 100},
      // Only a busy answer carries a wait.
      {1, {false, true, 5}, 2000},
  };
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.attempt << " " << c.answer.busy << " "
                                    << c.answer.retryAfterSeconds);
    EXPECT_EQ(ostrel::RetryDelayMs(c.attempt, c.answer), c.delay);
  }
}

TEST_F(WorkerTest, CompletePartIsCountedNotFetched) {
  const std::uint64_t total = S + 1000;
  // Right size, other content: the size alone marks it complete.
  fakes::WriteBytes(Part(0), std::string(S, 'q'));
  fakes::SetHandler(fakes::RangeServer(total));
  auto context = Context(total, 1);
  Run(*context, 1);

  EXPECT_EQ(fakes::Requests().size(), 1u);
  EXPECT_EQ(fakes::RequestsWithHeaders(L"Range: bytes=16777216-16778215\r\n"),
            1);
  // One resume report carrying the counted segment, one per read after.
  EXPECT_EQ(reports_.values, (std::vector<std::uint64_t>{S, S + 1000}));
  EXPECT_EQ(context->downloaded.load(), total);
  EXPECT_EQ(context->failed.load(), 0);
  EXPECT_EQ(std::filesystem::file_size(Part(0)), S);
  EXPECT_EQ(fakes::ReadBytes(Part(0)).find_first_not_of('q'),
            std::string::npos);
  EXPECT_TRUE(fakes::HoldsPattern(Part(1), S, 1000));
  EXPECT_FALSE(ostrel::CancelRequested());
}

// The worker that counts the last segment reports the total, once, and
// only when the latest report fell short of it.
TEST_F(WorkerTest, TotalIsReportedOnceEverySegmentIsIn) {
  const std::uint64_t total = S + 1000;
  {
    SCOPED_TRACE("segments ending together");
    fakes::SetHandler(fakes::SegmentsEndingTogether(total, 2));
    auto context = Context(total, 1);
    Run(*context, 2);
    ASSERT_FALSE(reports_.values.empty());
    EXPECT_EQ(reports_.values.back(), total);
    EXPECT_EQ(std::count(reports_.values.begin(), reports_.values.end(), total),
              1);
    EXPECT_FALSE(reports_.overlapped.load());
  }
  {
    SCOPED_TRACE("every part on disk");
    reports_.values.clear();
    auto context = Context(total, 1);
    Run(*context, 1);
    EXPECT_EQ(fakes::Requests().size(), 2u);  // none after the first run
    EXPECT_EQ(reports_.values, (std::vector<std::uint64_t>{S, total}));
  }
}

struct BusyCase {
  const char* name;
  std::uint32_t status;
  std::optional<std::wstring> retryAfter;
  bool otherTransfers;  // segment 0 streams while segment 1 is refused
  std::int32_t attempts;
  int refusals;  // answers of this status before a good one
  bool fetched;
  int requests;  // requests for the refused segment
};

// A busy answer (503, 429) while another worker transfers costs no
// attempt and marks the download as limited by the server; with no other
// worker transferring, or for any other failure, attempts count as ever.
TEST_F(WorkerTest, BusyAnswersWhileAnotherTransfers) {
  const std::vector<BusyCase> cases = {
      {"503 while another transfers", 503, std::nullopt, true, 1, 2, true, 3},
      {"429 with Retry-After 0 while another transfers", 429, L"0", true, 1, 3,
       true, 4},
      {"500 while another transfers counts", 500, std::nullopt, true, 1, 2,
       false, 1},
      {"503 with no other worker counts", 503, std::nullopt, false, 1, 2, false,
       1},
      {"429 with no other worker: every attempt used", 429, L"0", false, 3, 5,
       false, 3},
  };
  for (const BusyCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    ostrel::ClearCancel();
    std::filesystem::remove_all(dir_ / "out.parts");
    std::filesystem::create_directory(dir_ / "out.parts");
    const std::uint64_t total = c.otherTransfers ? S + 1000 : 1000;
    const std::uint64_t refused = c.otherTransfers ? S : 0;
    std::atomic<bool> streaming{false};
    std::atomic<int> requests{0};
    fakes::SetHandler([&](const FakeRequest& request) {
      FakeResponse response = fakes::RangeResponse(request, total);
      std::uint64_t first = 0;
      std::uint64_t last = 0;
      if (!fakes::ParseRange(request.headers, first, last) ||
          first != refused) {
        // Segment 0 streams until segment 1 came back after its refusals,
        // or the download gave up.
        response.onRead = [&](std::uint64_t offset) {
          if (offset != 0) return;
          streaming = true;
          fakes::WaitFor(
              [&] {
                return requests.load() > c.refusals ||
                       ostrel::CancelRequested();
              },
              std::chrono::seconds(10));
        };
        return response;
      }
      if (c.otherTransfers) {
        fakes::WaitFor([&] { return streaming.load(); },
                       std::chrono::seconds(10));
      }
      if (requests.fetch_add(1) < c.refusals) {
        response = FakeResponse{};
        response.status = c.status;
        response.retryAfter = c.retryAfter;
      }
      return response;
    });
    auto context = Context(total, c.attempts, false);
    Run(*context, c.otherTransfers ? 2 : 1);

    EXPECT_EQ(requests.load(), c.requests);
    EXPECT_EQ(context->failed.load(), c.fetched ? 0 : 1);
    EXPECT_EQ(context->serverLimitReached.load(), c.fetched ? 1 : 0);
    EXPECT_EQ(context->transferringWorkers.load(), 0);
    if (c.fetched) {
      EXPECT_EQ(context->downloaded.load(), total);
      EXPECT_TRUE(fakes::HoldsPattern(Part(1), S, 1000));
    }
  }
}

TEST_F(WorkerTest, WrongSizedPartIsFetchedAgain) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{999}, std::size_t{1001}}) {
    SCOPED_TRACE(size);
    fakes::Reset();
    reports_.values.clear();
    fakes::WriteBytes(Part(0), std::string(size, 'w'));
    fakes::SetHandler(fakes::RangeServer(1000));
    auto context = Context(1000, 1);
    Run(*context, 1);
    EXPECT_EQ(fakes::RequestsWithHeaders(L"Range: bytes=0-999\r\n"), 1);
    EXPECT_TRUE(fakes::HoldsPattern(Part(0), 0, 1000));
    EXPECT_EQ(reports_.values, (std::vector<std::uint64_t>{1000}));
    EXPECT_EQ(context->downloaded.load(), 1000u);
  }
}

TEST_F(WorkerTest, ResumeReportThatCancelsEndsQuietly) {
  const std::uint64_t total = S + 10;
  fakes::WriteBytes(Part(0), std::string(S, 'a'));
  fakes::WriteBytes(Part(1), std::string(10, 'b'));
  reports_.nonzeroAt = 0;
  auto context = Context(total, 1);
  Run(*context, 1);
  EXPECT_EQ(reports_.values, (std::vector<std::uint64_t>{S}));
  EXPECT_EQ(context->failed.load(), 0);
  EXPECT_EQ(context->nextSegment.load(), 1u);
  EXPECT_EQ(context->downloaded.load(), S);
  EXPECT_TRUE(fakes::Requests().empty());
  EXPECT_TRUE(ostrel::CancelRequested());
}

// Timing: one attempt and its 1 s back-off.
TEST_F(WorkerTest, AttemptsExhaustedGivesUpAndDeletesThePart) {
  fakes::SetHandler([](const FakeRequest& request) {
    FakeResponse response = fakes::RangeResponse(request, 5000);
    response.endAfter = 4000;  // leaves a short part file behind
    return response;
  });
  auto context = Context(5000, 1);
  const auto start = Clock::now();
  Run(*context, 1);
  const double seconds = fakes::SecondsSince(start);

  EXPECT_EQ(RangeRequests(), 1);
  EXPECT_EQ(context->failed.load(), 1);
  EXPECT_TRUE(ostrel::CancelRequested());
  EXPECT_FALSE(std::filesystem::exists(Part(0)));
  EXPECT_EQ(context->downloaded.load(), 0u);
  EXPECT_EQ(reports_.values, (std::vector<std::uint64_t>{4000}));
  // The back-off runs after the last attempt as well.
  EXPECT_GE(seconds, 0.95);
  EXPECT_LT(seconds, 2.0);
}

// Timing: attempts 2 take back-offs of 1 s and 2 s.
TEST_F(WorkerTest, BackoffBetweenAttempts) {
  ServeFailures();
  auto context = Context(5000, 2);
  const auto start = Clock::now();
  Run(*context, 1);
  const auto end = Clock::now();

  ASSERT_EQ(failing_.Count(), 2u);
  const double first =
      std::chrono::duration<double>(failing_.times[1] - failing_.times[0])
          .count();
  const double second =
      std::chrono::duration<double>(end - failing_.times[1]).count();
  EXPECT_GE(first, 0.95);
  EXPECT_LT(first, 1.5);
  EXPECT_GE(second, 1.95);
  EXPECT_LT(second, 2.6);
  EXPECT_LT(fakes::SecondsSince(start), 4.0);
  EXPECT_EQ(context->failed.load(), 1);
}

TEST_F(WorkerTest, CancelDuringBackoffIsNoticedWithinAStep) {
  ServeFailures();
  auto context = Context(5000, 3);
  std::vector<std::thread> threads;
  ASSERT_TRUE(ostrel::SpawnSegmentWorker(*context, threads));
  ASSERT_TRUE(fakes::WaitFor([&] { return failing_.Count() == 1; },
                             std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto cancelled = Clock::now();
  CancelDownload();
  threads[0].join();
  const double seconds = fakes::SecondsSince(cancelled);

  EXPECT_LT(seconds, 0.2);
  EXPECT_EQ(failing_.Count(), 1u);  // no attempt after the cancellation
  EXPECT_EQ(context->failed.load(), 1);
  EXPECT_EQ(context->activeWorkers.load(), 0);
}

TEST_F(WorkerTest, NoSegmentsEndsEveryWorkerAtOnce) {
  fakes::SetHandler(fakes::RangeServer(0));
  auto context = Context(0, 3);
  Run(*context, 4);
  EXPECT_TRUE(fakes::Calls().empty());
  EXPECT_TRUE(reports_.values.empty());
  EXPECT_EQ(context->nextSegment.load(), 4u);
  EXPECT_EQ(context->failed.load(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "out.parts"));
  EXPECT_FALSE(ostrel::CancelRequested());
}

TEST_F(WorkerTest, MoreWorkersThanSegments) {
  const std::uint64_t total = S + 5;
  fakes::SetHandler(fakes::RangeServer(total, 0, 5));
  auto context = Context(total, 1);
  Run(*context, 6);
  EXPECT_EQ(fakes::Requests().size(), 2u);
  EXPECT_EQ(fakes::RequestsWithHeaders(L"Range: bytes=0-16777215\r\n"), 1);
  EXPECT_EQ(fakes::RequestsWithHeaders(L"Range: bytes=16777216-16777220\r\n"),
            1);
  // Two claims that got a segment and one final claim per worker.
  EXPECT_EQ(context->nextSegment.load(), 8u);
  EXPECT_EQ(context->downloaded.load(), total);
  EXPECT_EQ(context->failed.load(), 0);
  EXPECT_TRUE(fakes::HoldsPattern(Part(0), 0, S));
  EXPECT_TRUE(fakes::HoldsPattern(Part(1), S, 5));
  EXPECT_FALSE(reports_.overlapped.load());
  EXPECT_EQ(fakes::OpenHandles(), 0);
}

TEST_F(WorkerTest, CancelBeforeTheClaimEndsQuietly) {
  fakes::SetHandler(fakes::RangeServer(1000));
  ostrel::RequestCancel();
  auto context = Context(1000, 3);
  Run(*context, 2);
  EXPECT_TRUE(fakes::Calls().empty());
  EXPECT_EQ(context->nextSegment.load(), 0u);
  EXPECT_EQ(context->failed.load(), 0);
}

TEST_F(WorkerTest, NoAttemptsGivesUpWithoutARequest) {
  // The file found by the resume check stays as it is.
  fakes::WriteBytes(Part(0), "short");
  fakes::SetHandler(fakes::RangeServer(1000));
  auto context = Context(1000, 0);
  Run(*context, 1);
  EXPECT_TRUE(fakes::Calls().empty());
  EXPECT_EQ(context->failed.load(), 1);
  EXPECT_TRUE(ostrel::CancelRequested());
  EXPECT_EQ(fakes::ReadBytes(Part(0)), "short");
}

TEST_F(WorkerTest, GivingUpStopsTheOtherWorkers) {
  // Segment 0 fails at once and its worker gives up after its 1 s back-off;
  // segment 1 would take about 4 s, so its worker is inside the transfer
  // then, and gives up as well.
  const std::uint64_t total = S + 3 * (std::uint64_t{1} << 20);
  fakes::SetHandler([total](const FakeRequest& request) {
    FakeResponse response = fakes::RangeResponse(request, total, 16 * 1024, 20);
    if (request.headers == L"Range: bytes=0-16777215\r\n")
      response.status = 500;
    return response;
  });
  auto context = Context(total, 1);
  const auto start = Clock::now();
  Run(*context, 2);
  EXPECT_EQ(context->failed.load(), 1);
  EXPECT_TRUE(ostrel::CancelRequested());
  EXPECT_EQ(RangeRequests(), 2);
  EXPECT_FALSE(std::filesystem::exists(Part(1)));
  EXPECT_LT(context->downloaded.load(), total);
  // The cancellation ends the transfer after the read in progress, and the
  // back-off that follows ends at its first step.
  EXPECT_LT(fakes::SecondsSince(start), 1.8);
}

// Timing: one attempt, one 1 s back-off.
TEST_F(WorkerTest, DirectoryAtThePartPathFailsCleanly) {
  std::filesystem::create_directories(Part(0) / "inside");
  fakes::SetHandler(fakes::RangeServer(1000));
  auto context = Context(1000, 1);
  Run(*context, 1);
  EXPECT_EQ(RangeRequests(), 1);
  EXPECT_EQ(context->failed.load(), 1);
  EXPECT_TRUE(reports_.values.empty());
  EXPECT_TRUE(std::filesystem::is_directory(Part(0) / "inside"));
}

}  // namespace
