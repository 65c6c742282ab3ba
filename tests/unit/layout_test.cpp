// Segment layout, part file names, and the serialised progress report.
#include "engine/layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/cancel.h"
#include "fakes/test_support.h"

namespace {

using ostrel::Segment;

using fakes::Max64;
using fakes::MiB;
using fakes::S;

struct SegmentCheck {
  std::uint64_t index;
  Segment bounds;
};

struct LayoutCase {
  std::uint64_t total;
  std::uint64_t count;
  std::vector<SegmentCheck> segments;
};

TEST(Layout, SegmentTable) {
  const std::vector<LayoutCase> cases = {
      {0, 0, {}},
      {1, 1, {{0, {0, 0, 1}}}},
      {S - 1, 1, {{0, {0, S - 2, S - 1}}}},
      {S, 1, {{0, {0, S - 1, S}}}},
      {S + 1, 2, {{0, {0, S - 1, S}}, {1, {S, S, 1}}}},
      {40 * MiB,
       3,
       {{1, {S, 2 * S - 1, S}}, {2, {2 * S, 40 * MiB - 1, S / 2}}}},
      {100000000,
       6,
       {{3, {3 * S, 4 * S - 1, S}},
        {5, {5 * S, 100000000 - 1, 100000000 - 5 * S}}}},
      {Max64,
       std::uint64_t{1} << 40,
       {{std::uint64_t{1} << 39,
         {std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + S - 1, S}},
        {(std::uint64_t{1} << 40) - 1, {Max64 - S + 1, Max64 - 1, S - 1}}}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.total);
    EXPECT_EQ(ostrel::SegmentCount(c.total), c.count);
    for (const SegmentCheck& check : c.segments) {
      SCOPED_TRACE(check.index);
      const Segment got = ostrel::SegmentBounds(check.index, c.total);
      EXPECT_EQ(got.firstByte, check.bounds.firstByte);
      EXPECT_EQ(got.lastByte, check.bounds.lastByte);
      EXPECT_EQ(got.segmentLength, check.bounds.segmentLength);
    }
  }
}

TEST(Layout, SegmentsCoverEveryByteOnce) {
  for (const std::uint64_t total : {std::uint64_t{1}, S - 1, S, S + 1, 3 * S,
                                    40 * MiB + 7, std::uint64_t{100000000}}) {
    SCOPED_TRACE(total);
    std::uint64_t next = 0;
    const std::uint64_t count = ostrel::SegmentCount(total);
    for (std::uint64_t i = 0; i < count; ++i) {
      const Segment segment = ostrel::SegmentBounds(i, total);
      ASSERT_EQ(segment.firstByte, next);
      ASSERT_EQ(segment.segmentLength,
                segment.lastByte - segment.firstByte + 1);
      ASSERT_EQ(segment.segmentLength, i + 1 < count ? S : total - next);
      next = segment.lastByte + 1;
    }
    EXPECT_EQ(next, total);
  }
}

struct NameCase {
  std::wstring output;
  std::uint64_t index;
  std::wstring partsDir;
  std::wstring part;
};

TEST(Layout, PartsDirAndPartNames) {
  const std::vector<NameCase> cases = {
      {L"C:\\dl\\file.bin", 0, L"C:\\dl\\file.bin.parts",
       L"C:\\dl\\file.bin.parts\\part_0"},
      {L"C:\\dl\\file.bin", 9, L"C:\\dl\\file.bin.parts",
       L"C:\\dl\\file.bin.parts\\part_9"},
      {L"C:\\dl\\file.bin", 10, L"C:\\dl\\file.bin.parts",
       L"C:\\dl\\file.bin.parts\\part_10"},
      {L"C:\\dl\\file.bin", 12, L"C:\\dl\\file.bin.parts",
       L"C:\\dl\\file.bin.parts\\part_12"},
      {L"C:\\dl\\file.bin", Max64, L"C:\\dl\\file.bin.parts",
       L"C:\\dl\\file.bin.parts\\part_18446744073709551615"},
      // Forward slashes stay; only the last separator is the engine's own.
      {L"/srv/dl/file.bin", 3, L"/srv/dl/file.bin.parts",
       L"/srv/dl/file.bin.parts\\part_3"},
      // A directory as output: the parts directory is ".parts" inside it.
      {L"C:\\dl\\", 0, L"C:\\dl\\.parts", L"C:\\dl\\.parts\\part_0"},
      {L"dl/", 1, L"dl/.parts", L"dl/.parts\\part_1"},
      {L"", 2, L".parts", L".parts\\part_2"},
      {L"relative.bin", 4, L"relative.bin.parts",
       L"relative.bin.parts\\part_4"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(fakes::Narrow(c.part));
    const std::wstring partsDir = ostrel::PartsDirFor(c.output);
    EXPECT_EQ(partsDir, c.partsDir);
    EXPECT_EQ(ostrel::PartFilePath(partsDir, c.index), c.part);
  }
}

// --- ReportProgress ---

struct Seen {
  int calls = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  void* context = nullptr;
  std::int32_t result = 0;
  bool mutexHeld = false;
};

class ReportTest : public fakes::EngineTest {
 protected:
  ostrel::WorkerContext MakeContext(ProgressCallback callback, void* context) {
    return ostrel::WorkerContext(3, 40 * MiB, partsDir_, parts_, 1, callback,
                                 context);
  }
  const std::wstring partsDir_ = L"unused.parts";
  const ostrel::UrlParts parts_;
};

ostrel::WorkerContext* CurrentContext = nullptr;

std::int32_t Record(std::uint64_t downloaded, std::uint64_t total,
                    void* context) {
  Seen& seen = *static_cast<Seen*>(context);
  ++seen.calls;
  seen.downloaded = downloaded;
  seen.total = total;
  seen.context = context;
  // Another thread cannot take the mutex while the callback runs.
  std::thread probe([&] {
    if (CurrentContext->callbackMutex.try_lock()) {
      CurrentContext->callbackMutex.unlock();
    } else {
      seen.mutexHeld = true;
    }
  });
  probe.join();
  return seen.result;
}

TEST_F(ReportTest, CallbackArgumentsAndResults) {
  const std::int32_t results[] = {0,
                                  1,
                                  -1,
                                  std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max(),
                                  256};
  for (const std::int32_t result : results) {
    for (const bool setBefore : {false, true}) {
      SCOPED_TRACE(testing::Message() << result << (setBefore ? " set" : ""));
      Seen seen;
      seen.result = result;
      ostrel::WorkerContext context = MakeContext(Record, &seen);
      CurrentContext = &context;
      if (setBefore) {
        ostrel::RequestCancel();
      } else {
        ostrel::ClearCancel();
      }
      ostrel::ReportProgress(context, 777);
      EXPECT_EQ(seen.calls, 1);
      EXPECT_EQ(seen.downloaded, 777u);
      EXPECT_EQ(seen.total, 40 * MiB);
      EXPECT_EQ(seen.context, &seen);
      EXPECT_TRUE(seen.mutexHeld);
      // Any nonzero result sets the flag; 0 never clears it.
      EXPECT_EQ(ostrel::CancelRequested(), setBefore || result != 0);
      EXPECT_EQ(context.downloaded.load(), 0u);
    }
  }
}

TEST_F(ReportTest, ResumeReportCarriesDownloaded) {
  Seen seen;
  ostrel::WorkerContext context = MakeContext(Record, &seen);
  CurrentContext = &context;
  context.downloaded.store(2 * S + 5);
  ostrel::ReportResumeProgress(context);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.downloaded, 2 * S + 5);
  EXPECT_TRUE(seen.mutexHeld);
  EXPECT_FALSE(ostrel::CancelRequested());
}

TEST_F(ReportTest, WithoutCallbackNoLockIsTaken) {
  ostrel::WorkerContext context = MakeContext(nullptr, nullptr);
  context.downloaded.store(42);
  std::unique_lock<std::mutex> held(context.callbackMutex);
  auto reports = std::async(std::launch::async, [&] {
    ostrel::ReportProgress(context, 5);
    ostrel::ReportResumeProgress(context);
  });
  const bool finished =
      reports.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  held.unlock();
  reports.wait();
  EXPECT_TRUE(finished) << "a report without callback waited for the mutex";
  EXPECT_FALSE(ostrel::CancelRequested());
  EXPECT_EQ(context.downloaded.load(), 42u);
}

}  // namespace
