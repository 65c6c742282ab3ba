// The monitor's wake-ups over a test clock: when it samples, what it
// measures, and how many workers it adds.
#include "engine/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/cancel.h"
#include "engine/layout.h"
#include "fakes/test_support.h"

namespace {

using ostrel::MonitorState;

using fakes::S;

std::atomic<std::uint32_t> Now{0};
std::atomic<int> ClockReads{0};

std::uint32_t ReadTestClock() {
  ClockReads.fetch_add(1);
  return Now.load();
}

class MonitorTest : public fakes::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Now = 0;
    ClockReads = 0;
    context_.activeWorkers = 4;
    context_.nextSegment = 10;
  }

  std::int32_t WakeUp(std::int32_t threads = 0) {
    return ostrel::MonitorWakeUp(threads, context_, state_, ReadTestClock);
  }

  static void ExpectState(const MonitorState& state, std::uint32_t tick,
                          std::uint64_t bytes, std::uint64_t speed) {
    EXPECT_EQ(state.lastSampleTick, tick);
    EXPECT_EQ(state.lastSampleBytes, bytes);
    EXPECT_EQ(state.lastSpeed, speed);
  }

  const std::wstring partsDir_ = L"unused.parts";
  const ostrel::UrlParts parts_;
  ostrel::WorkerContext context_{100, 100 * S, partsDir_, parts_,
                                 1,   nullptr, nullptr};
  MonitorState state_;
};

TEST_F(MonitorTest, GrowsByTwoUpToSixteen) {
  std::vector<std::int32_t> counts = {context_.activeWorkers.load()};
  for (int i = 0; i < 10; ++i) {
    Now += 2000;
    context_.downloaded += S;  // the same speed at every sample
    const std::int32_t add = WakeUp();
    context_.activeWorkers += add;
    if (add != 0) counts.push_back(context_.activeWorkers.load());
  }
  EXPECT_EQ(counts, (std::vector<std::int32_t>{4, 6, 8, 10, 12, 14, 16}));
  // Six samples, then no clock reading at 16 workers.
  EXPECT_EQ(ClockReads.load(), 6);
}

TEST_F(MonitorTest, AddsOneAtFifteen) {
  context_.activeWorkers = 15;
  Now = 2000;
  EXPECT_EQ(WakeUp(), 1);
  context_.activeWorkers = 14;
  Now = 4000;
  EXPECT_EQ(WakeUp(), 2);
}

TEST_F(MonitorTest, NoSampleAtSixteenOrMore) {
  state_ = MonitorState{100, 5 * S, 12345};
  Now = 60000;
  for (const std::int32_t active : {16, 17}) {
    context_.activeWorkers = active;
    EXPECT_EQ(WakeUp(), 0);
  }
  EXPECT_EQ(ClockReads.load(), 0);
  ExpectState(state_, 100, 5 * S, 12345);

  // Once the count falls, the sample spans the whole time since the last.
  context_.activeWorkers = 12;
  context_.downloaded = 5 * S + 59900;
  EXPECT_EQ(WakeUp(), 0);  // 1000 bytes/s does not keep up with 12345
  ExpectState(state_, 60000, 5 * S + 59900, 1000);
}

TEST_F(MonitorTest, SamplesFromTwoThousandMilliseconds) {
  state_ = MonitorState{5000, 0, 0};
  context_.downloaded = 4000;
  Now = 6999;
  EXPECT_EQ(WakeUp(), 0);
  EXPECT_EQ(ClockReads.load(), 1);
  ExpectState(state_, 5000, 0, 0);

  Now = 7000;
  EXPECT_EQ(WakeUp(), 2);
  ExpectState(state_, 7000, 4000, 2000);
}

TEST_F(MonitorTest, TickWrapAround) {
  state_ = MonitorState{0xFFFFFC18u, 0, 0};  // 1000 ms before the wrap
  context_.downloaded = 5000;
  Now = 999;  // 1999 ms later
  EXPECT_EQ(WakeUp(), 0);
  ExpectState(state_, 0xFFFFFC18u, 0, 0);
  Now = 1500;  // 2500 ms later
  EXPECT_EQ(WakeUp(), 2);
  ExpectState(state_, 1500, 5000, 2000);
}

TEST(MonitorArithmetic, SampleSpeed) {
  EXPECT_EQ(ostrel::SampleSpeed(S, 2015), 8326161u);
  EXPECT_EQ(ostrel::SampleSpeed(0, 2000), 0u);
  EXPECT_EQ(ostrel::SampleSpeed(1999, 2000), 999u);
  // The product wraps modulo 2^64 before the division.
  EXPECT_EQ(ostrel::SampleSpeed((std::uint64_t{1} << 61) + 3, 2000), 1u);
  EXPECT_EQ(ostrel::SampleSpeed(S, 0xFFFFFFFFu), 3u);
}

struct Threshold {
  std::uint64_t lastSpeed;
  std::uint64_t threshold;
};

TEST(MonitorArithmetic, KeepUpThresholds) {
  const std::vector<Threshold> cases = {
      {1, 0},
      {2, 1},
      {10, 9},
      {11, 9},
      {19, 17},
      {100, 90},
      {8326161, 7493544},
      // lastSpeed * 9 wraps modulo 2^64.
      {std::uint64_t{1} << 63, 922337203685477580ull},
  };
  for (const Threshold& c : cases) {
    SCOPED_TRACE(c.lastSpeed);
    EXPECT_TRUE(ostrel::KeepsUp(c.threshold, c.lastSpeed));
    EXPECT_TRUE(ostrel::KeepsUp(c.threshold + 1, c.lastSpeed));
    if (c.threshold > 0) {
      EXPECT_FALSE(ostrel::KeepsUp(c.threshold - 1, c.lastSpeed));
    }
  }
  EXPECT_TRUE(ostrel::KeepsUp(0, 0));
}

TEST_F(MonitorTest, KeepUpDecidesTheGrowth) {
  struct Case {
    std::uint64_t bytes;  // over 2000 ms after a sample of 100 bytes/s
    std::int32_t add;
  };
  for (const Case& c : {Case{180, 2}, Case{179, 0}, Case{400, 2}}) {
    SCOPED_TRACE(c.bytes);
    state_ = MonitorState{0, 1000, 100};
    context_.downloaded = 1000 + c.bytes;
    Now = 2000;
    EXPECT_EQ(WakeUp(), c.add);
    ExpectState(state_, 2000, 1000 + c.bytes, c.bytes / 2);
  }
}

TEST_F(MonitorTest, AfterAZeroSampleTheNextKeepsUp) {
  state_ = MonitorState{0, S, 1000000};
  context_.downloaded = S;
  Now = 2000;
  EXPECT_EQ(WakeUp(), 0);
  ExpectState(state_, 2000, S, 0);
  context_.downloaded = S + 1;  // 0 bytes/s again, but lastSpeed is 0
  Now = 4000;
  EXPECT_EQ(WakeUp(), 2);
  ExpectState(state_, 4000, S + 1, 0);
}

TEST_F(MonitorTest, ManualModeNeverReadsTheClock) {
  Now = 100000;
  context_.downloaded = 50 * S;
  for (const std::int32_t threads : {1, 5, 16, 17, 100}) {
    EXPECT_EQ(WakeUp(threads), 0) << threads;
  }
  EXPECT_EQ(ClockReads.load(), 0);
  ExpectState(state_, 0, 0, 0);
  // Zero and below are automatic.
  EXPECT_EQ(WakeUp(-1), 2);
  EXPECT_EQ(ClockReads.load(), 1);
}

TEST_F(MonitorTest, NothingToGrowForSkipsTheSample) {
  struct Case {
    const char* name;
    bool cancel;
    std::uint8_t failed;
    std::uint64_t nextSegment;
  };
  const std::vector<Case> cases = {
      {"cancel flag", true, 0, 10},
      {"a worker failed", false, 1, 10},
      {"every segment claimed", false, 0, 100},
      {"claims past the count", false, 0, 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockReads = 0;
    state_ = MonitorState{};
    if (c.cancel) {
      ostrel::RequestCancel();
    } else {
      ostrel::ClearCancel();
    }
    context_.failed = c.failed;
    context_.nextSegment = c.nextSegment;
    context_.downloaded = 9 * S;
    Now = 50000;
    EXPECT_EQ(WakeUp(), 0);
    EXPECT_EQ(ClockReads.load(), 0);
    ExpectState(state_, 0, 0, 0);
  }
  // The last claimable segment still allows a sample.
  ostrel::ClearCancel();
  context_.failed = 0;
  context_.nextSegment = 99;
  EXPECT_EQ(WakeUp(), 2);
}

// A server that refused a worker for being busy while others transferred
// takes no more connections: no sample, no growth, for the rest of the call.
TEST_F(MonitorTest, NoGrowthOnceTheServerLimitsConnections) {
  context_.downloaded = 9 * S;
  Now = 50000;
  context_.serverLimitReached = 1;
  for (int wakeUp = 0; wakeUp < 3; ++wakeUp) {
    EXPECT_EQ(WakeUp(), 0);
    Now = Now + ostrel::SampleIntervalMs;
  }
  EXPECT_EQ(ClockReads.load(), 0);
  ExpectState(state_, 0, 0, 0);
  context_.serverLimitReached = 0;
  EXPECT_EQ(WakeUp(), 2);
}

// The monitor leaves when the last worker ends, not at its next wake-up:
// with the worker gone at once, it returns long before its first 500 ms
// step (the bound is far from the few milliseconds it takes).
TEST_F(MonitorTest, WaitEndsWithTheLastWorker) {
  std::vector<std::thread> threads;
  const ostrel::PartSink noParts = [](std::uint64_t) { ADD_FAILURE(); };
  context_.activeWorkers = 0;
  auto start = std::chrono::steady_clock::now();
  ostrel::MonitorWorkers(1, context_, threads, noParts);
  EXPECT_LT(fakes::SecondsSince(start), 0.1);  // no worker: no wait

  context_.activeWorkers = 2;
  std::thread workers([this] {
    ostrel::WorkerEnded(context_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ostrel::WorkerEnded(context_);
  });
  start = std::chrono::steady_clock::now();
  ostrel::MonitorWorkers(1, context_, threads, noParts);
  const double seconds = fakes::SecondsSince(start);
  workers.join();
  EXPECT_LT(seconds, 0.4);
  EXPECT_EQ(context_.activeWorkers.load(), 0);
  EXPECT_TRUE(threads.empty());
}

// Each completed part is handed on as it comes, each once, before the
// monitor returns; the wait itself needs no step to see them.
TEST_F(MonitorTest, CompletedPartsGoToTheSinkAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> joined;
  std::mutex joinedMutex;
  const ostrel::PartSink sink = [&](std::uint64_t index) {
    std::lock_guard<std::mutex> lock(joinedMutex);
    joined.push_back(index);
  };
  context_.activeWorkers = 1;
  std::thread worker([&] {
    for (std::uint64_t index : {3u, 0u, 2u}) {
      ostrel::PartCompleted(context_, index);
      // Handed on while the worker still runs.
      EXPECT_TRUE(fakes::WaitFor(
          [&] {
            std::lock_guard<std::mutex> lock(joinedMutex);
            return !joined.empty() && joined.back() == index;
          },
          std::chrono::seconds(60)));
    }
    ostrel::PartCompleted(context_, 1);
    ostrel::WorkerEnded(context_);
  });
  ostrel::MonitorWorkers(1, context_, threads, sink);
  worker.join();
  EXPECT_EQ(joined, (std::vector<std::uint64_t>{3, 0, 2, 1}));
}

// With its step as the time-out, the wait also ends on its own.
TEST_F(MonitorTest, AwaitWorkersTimesOutWithNothingToTake) {
  context_.activeWorkers = 1;
  std::vector<std::uint64_t> parts;
  EXPECT_FALSE(ostrel::AwaitWorkers(context_, 1, parts));
  EXPECT_TRUE(parts.empty());
  ostrel::PartCompleted(context_, 7);
  EXPECT_FALSE(ostrel::AwaitWorkers(context_, 60000, parts));
  EXPECT_EQ(parts, std::vector<std::uint64_t>{7});
  parts.clear();
  ostrel::WorkerEnded(context_);
  EXPECT_TRUE(ostrel::AwaitWorkers(context_, 60000, parts));
  EXPECT_TRUE(parts.empty());
}

}  // namespace
