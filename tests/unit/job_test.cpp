// The background job: its state table across StartDownloadW, polling,
// cancellation and FinishDownload, the progress maximum, and many host
// threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/cancel.h"
#include "engine/job_progress.h"
#include "fakes/fake_winhttp.h"
#include "fakes/test_support.h"
#include "ostrel.h"

namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;

using fakes::MiB;
using fakes::S;
constexpr wchar_t Url[] = L"http://files.test/job.bin";

// Set once any test has started a job in this process.
std::atomic<bool> AnyJobStarted{false};

// Holds every request that waits on it until it is opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool AwaitWaiter() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [this] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

struct Progress {
  std::uint64_t downloaded;
  std::uint64_t total;
};

Progress ReadProgress() {
  Progress progress{0xDEAD, 0xBEEF};
  GetDownloadProgress(&progress.downloaded, &progress.total);
  return progress;
}

class JobTest : public fakes::EngineTest {
 protected:
  void SetUp() override {
    FinishDownload();
    EngineTest::SetUp();
    output_ = dir_.W("job.bin");
  }
  void TearDown() override {
    gate_.Open();
    FinishDownload();
    EngineTest::TearDown();
  }

  std::int32_t Start(const wchar_t* url, const wchar_t* output,
                     std::int32_t threads = 4, std::int32_t attempts = 3) {
    const std::int32_t result = StartDownloadW(url, output, threads, attempts);
    if (result == ResultOk) AnyJobStarted = true;
    return result;
  }
  std::int32_t Start() { return Start(Url, output_.c_str()); }

  // Serves `total` bytes; the probe waits at the gate when `gated`.
  void Serve(std::uint64_t total, bool gated, std::uint32_t chunk = 0,
             std::uint32_t delayMs = 0) {
    fakes::SetHandler([=](const FakeRequest& request) {
      if (gated && request.headers == L"Range: bytes=0-0\r\n") gate_.Wait();
      return fakes::RangeResponse(request, total, chunk, delayMs);
    });
  }

  static bool AwaitEnd() {
    return fakes::WaitFor([] { return GetDownloadStatus() != JobPending; },
                          std::chrono::seconds(20));
  }

  fakes::ScratchDir dir_;
  std::wstring output_;
  Gate gate_;
};

// Meaningful only before the first job of the process, so it stands first.
TEST_F(JobTest, StateBeforeAnyJob) {
  if (AnyJobStarted) GTEST_SKIP() << "a job ran earlier in this process";
  EXPECT_EQ(GetDownloadStatus(), JobPending);
  const Progress progress = ReadProgress();
  EXPECT_EQ(progress.downloaded, 0u);
  EXPECT_EQ(progress.total, 0u);
}

TEST_F(JobTest, ProgressPointersMayBeNull) {
  ostrel::JobDownloaded = 123;
  ostrel::JobTotal = 456;
  GetDownloadProgress(nullptr, nullptr);
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  GetDownloadProgress(&downloaded, nullptr);
  EXPECT_EQ(downloaded, 123u);
  GetDownloadProgress(nullptr, &total);
  EXPECT_EQ(total, 456u);
}

TEST_F(JobTest, TrackJobProgressKeepsTheMaximum) {
  ostrel::JobDownloaded = 0;
  ostrel::JobTotal = 0;
  struct Step {
    std::uint64_t downloaded;
    std::uint64_t total;
    std::uint64_t keptDownloaded;
  };
  const std::vector<Step> steps = {
      {100, 1000, 100},
      {50, 2000, 100},   // smaller: kept, but the total is stored
      {100, 3000, 100},  // equal
      {std::uint64_t{1} << 40, 5, std::uint64_t{1} << 40},
      {0, 0, std::uint64_t{1} << 40},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.downloaded);
    EXPECT_EQ(ostrel::TrackJobProgress(step.downloaded, step.total, nullptr),
              0);
    EXPECT_EQ(ostrel::JobDownloaded.load(), step.keptDownloaded);
    EXPECT_EQ(ostrel::JobTotal.load(), step.total);
  }
  // The result is the cancel flag, which the call never changes itself.
  CancelDownload();
  EXPECT_EQ(ostrel::TrackJobProgress(1, 1, nullptr), 1);
  EXPECT_TRUE(ostrel::CancelRequested());
  ostrel::ClearCancel();
  EXPECT_EQ(ostrel::TrackJobProgress(1, 1, nullptr), 0);
  EXPECT_FALSE(ostrel::CancelRequested());
}

TEST_F(JobTest, TrackJobProgressMaximumUnderContention) {
  ostrel::JobDownloaded = 0;
  constexpr int threads = 8;
  constexpr int reports = 2000;
  std::vector<std::thread> reporters;
  std::atomic<std::uint64_t> largest{0};
  for (int t = 0; t < threads; ++t) {
    reporters.emplace_back([t, &largest] {
      std::mt19937_64 random(t);
      for (int i = 0; i < reports; ++i) {
        const std::uint64_t value = random() >> 8;
        std::uint64_t seen = largest.load();
        while (seen < value && !largest.compare_exchange_weak(seen, value)) {
        }
        ostrel::TrackJobProgress(value, 77, nullptr);
      }
    });
  }
  for (std::thread& reporter : reporters) reporter.join();
  EXPECT_EQ(ostrel::JobDownloaded.load(), largest.load());
}

TEST_F(JobTest, BusyFromStartUntilFinish) {
  Serve(5000, true);
  ASSERT_EQ(Start(), ResultOk);
  ASSERT_TRUE(gate_.AwaitWaiter());
  // Running.
  EXPECT_EQ(GetDownloadStatus(), JobPending);
  EXPECT_EQ(Start(), ResultJobBusy);
  EXPECT_EQ(Start(nullptr, nullptr), ResultJobBusy);
  EXPECT_EQ(Start(L"", L""), ResultJobBusy);
  gate_.Open();
  ASSERT_TRUE(AwaitEnd());
  // Ended, but not finished.
  EXPECT_EQ(GetDownloadStatus(), JobDone);
  EXPECT_EQ(Start(), ResultJobBusy);
  EXPECT_EQ(Start(nullptr, output_.c_str()), ResultJobBusy);
  EXPECT_EQ(GetDownloadStatus(), JobDone);
  EXPECT_EQ(ReadProgress().downloaded, 5000u);
  EXPECT_EQ(ReadProgress().total, 5000u);
  FinishDownload();
  // Finished: the values stay until the next start.
  EXPECT_EQ(GetDownloadStatus(), JobDone);
  EXPECT_EQ(ReadProgress().downloaded, 5000u);
  EXPECT_TRUE(fakes::HoldsPattern(dir_ / "job.bin", 0, 5000));

  // The next start resets them.
  fakes::Reset();
  gate_.Open();
  Serve(7000, false);
  ASSERT_EQ(Start(), ResultOk);
  ASSERT_TRUE(AwaitEnd());
  FinishDownload();
  EXPECT_EQ(GetDownloadStatus(), JobDone);
  EXPECT_EQ(ReadProgress().downloaded, 7000u);
  EXPECT_TRUE(fakes::HoldsPattern(dir_ / "job.bin", 0, 7000));
}

TEST_F(JobTest, StartResetsTheValues) {
  Serve(5000, true);
  ostrel::JobDownloaded = 999;
  ostrel::JobTotal = 888;
  ostrel::JobStatus = -4;
  CancelDownload();
  ASSERT_EQ(Start(), ResultOk);
  EXPECT_FALSE(ostrel::CancelRequested());
  EXPECT_EQ(GetDownloadStatus(), JobPending);
  EXPECT_EQ(ReadProgress().downloaded, 0u);
  EXPECT_EQ(ReadProgress().total, 0u);
  gate_.Open();
}

TEST_F(JobTest, EmptyArgumentsChangeNothing) {
  Serve(5000, false);
  ASSERT_EQ(Start(), ResultOk);
  ASSERT_TRUE(AwaitEnd());
  FinishDownload();
  const std::uint64_t exchanges = fakes::Exchanges();
  CancelDownload();

  const wchar_t* const cases[][2] = {{nullptr, output_.c_str()},
                                     {L"", output_.c_str()},
                                     {Url, nullptr},
                                     {Url, L""},
                                     {nullptr, nullptr}};
  for (const auto& c : cases) {
    EXPECT_EQ(Start(c[0], c[1]), ResultEmptyArgument);
    EXPECT_TRUE(ostrel::CancelRequested());
    EXPECT_EQ(GetDownloadStatus(), JobDone);
    EXPECT_EQ(ReadProgress().downloaded, 5000u);
    EXPECT_EQ(ReadProgress().total, 5000u);
  }
  EXPECT_EQ(fakes::Exchanges(), exchanges);
  // No job was held: the next start is not busy.
  ASSERT_EQ(Start(), ResultOk);
  ASSERT_TRUE(AwaitEnd());
}

TEST_F(JobTest, ZeroSizeJobEndsDoneWithoutProgress) {
  Serve(0, false);
  ASSERT_EQ(Start(), ResultOk);
  ASSERT_TRUE(AwaitEnd());
  EXPECT_EQ(GetDownloadStatus(), JobDone);
  EXPECT_EQ(ReadProgress().downloaded, 0u);
  EXPECT_EQ(ReadProgress().total, 0u);
  FinishDownload();
  EXPECT_EQ(std::filesystem::file_size(dir_ / "job.bin"), 0u);
}

TEST_F(JobTest, UnusableUrlIsAcceptedAndFailsInTheJob) {
  ASSERT_EQ(Start(L"definitely not a url", output_.c_str()), ResultOk);
  ASSERT_TRUE(AwaitEnd());
  EXPECT_EQ(GetDownloadStatus(), -ResultProbeFailed);
  FinishDownload();
  EXPECT_EQ(GetDownloadStatus(), -ResultProbeFailed);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "job.bin.parts"));
}

// The path is made full by StartDownloadW itself, on the host's thread: a
// host that moves its current directory before the job gets going moves
// none of the job's files.
TEST_F(JobTest, RelativePathIsMadeFullWhenTheJobStarts) {
  Serve(S + 5, true);
  std::filesystem::create_directories(dir_ / "d1");
  std::filesystem::create_directories(dir_ / "d2");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "d1");
  const std::int32_t start = Start(Url, L"job.bin");
  std::filesystem::current_path(dir_ / "d2");
  gate_.Open();
  const bool ended = AwaitEnd();
  std::filesystem::current_path(before);
  ASSERT_EQ(start, ResultOk);
  ASSERT_TRUE(ended);
  EXPECT_EQ(GetDownloadStatus(), JobDone);
  EXPECT_TRUE(fakes::HoldsPattern(dir_ / "d1" / "job.bin", 0, S + 5));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "d2"));
}

// A current directory that is gone leaves a relative path nothing to be
// made full against: the job ends at once, before the probe, and so does
// a direct call.
TEST_F(JobTest, PathThatCannotBeMadeFullEndsTheJobBeforeTheProbe) {
  Serve(100, false);
  std::filesystem::create_directories(dir_ / "gone");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "gone");
  std::filesystem::remove(dir_ / "gone");
  const std::int32_t start = Start(Url, L"job.bin");
  const bool ended = AwaitEnd();
  const std::int32_t direct =
      DownloadFileW(Url, L"job.bin", 1, 1, nullptr, nullptr);
  std::filesystem::current_path(before);
  ASSERT_EQ(start, ResultOk);
  ASSERT_TRUE(ended);
  EXPECT_EQ(GetDownloadStatus(), -ResultFileError);
  EXPECT_EQ(direct, ResultFileError);
  EXPECT_TRUE(fakes::Requests().empty());
}

TEST_F(JobTest, CancelledJobKeepsItsProgress) {
  Serve(40 * MiB, false, 256 * 1024, 5);
  ASSERT_EQ(Start(), ResultOk);
  ASSERT_TRUE(fakes::WaitFor([] { return ReadProgress().downloaded >= MiB; },
                             std::chrono::seconds(10)));
  CancelDownload();
  FinishDownload();
  const std::int32_t status = GetDownloadStatus();
  EXPECT_TRUE(status == -ResultCancelled || status == -ResultSegmentFailed)
      << status;
  const Progress progress = ReadProgress();
  EXPECT_GE(progress.downloaded, MiB);
  EXPECT_EQ(progress.total, 40 * MiB);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "job.bin"));
  FinishDownload();
  EXPECT_EQ(GetDownloadStatus(), status);
  EXPECT_EQ(ReadProgress().downloaded, progress.downloaded);
}

// The host may cancel the moment StartDownloadW has returned, before the
// job's thread has run at all: the job must not clear that cancellation.
TEST_F(JobTest, CancelRightAfterStartCancelsTheJob) {
  constexpr int Rounds = 20;
  Serve(3 * fakes::S, false, 256 * 1024, 1);
  for (int round = 0; round < Rounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Start(), ResultOk);
    CancelDownload();
    FinishDownload();
    const std::int32_t status = GetDownloadStatus();
    EXPECT_TRUE(status == -ResultCancelled || status == -ResultSegmentFailed)
        << status;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "job.bin"));
  }
}

TEST_F(JobTest, FinishWithoutAJobReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  FinishDownload();
  FinishDownload();
  EXPECT_LT(fakes::SecondsSince(start), 0.1);
}

TEST_F(JobTest, FinishWaitsForTheWholeDownload) {
  Serve(40 * MiB + 9, false, 512 * 1024, 2);
  ASSERT_EQ(Start(), ResultOk);
  FinishDownload();
  EXPECT_EQ(GetDownloadStatus(), JobDone);
  EXPECT_TRUE(fakes::HoldsPattern(dir_ / "job.bin", 0, 40 * MiB + 9));
  EXPECT_EQ(fakes::OpenHandles(), 0);
  FinishDownload();
}

TEST_F(JobTest, StartWhileAnotherThreadWaitsInFinish) {
  Serve(5000, true);
  ASSERT_EQ(Start(), ResultOk);
  ASSERT_TRUE(gate_.AwaitWaiter());

  std::atomic<bool> finished{false};
  std::thread finisher([&] {
    FinishDownload();
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::atomic<std::int32_t> started{-1};
  std::thread starter([&] { started = Start(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Both wait: the finisher for the job, the starter for the finisher.
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(started.load(), -1);
  gate_.Open();
  finisher.join();
  starter.join();
  EXPECT_EQ(started.load(), ResultOk);
  ASSERT_TRUE(AwaitEnd());
  FinishDownload();
  // Two probes; the second job resumes the part the first one left.
  EXPECT_EQ(fakes::Requests().size(), 3u);
}

TEST_F(JobTest, HostBuffersMayBeReusedAtOnce) {
  Serve(3000, false);
  std::vector<wchar_t> url(Url, Url + std::wcslen(Url) + 1);
  std::vector<wchar_t> output(output_.begin(), output_.end());
  output.push_back(L'\0');
  ASSERT_EQ(Start(url.data(), output.data()), ResultOk);
  std::fill(url.begin(), url.end() - 1, L'#');
  std::fill(output.begin(), output.end() - 1, L'#');
  FinishDownload();
  EXPECT_EQ(GetDownloadStatus(), JobDone);
  EXPECT_TRUE(fakes::HoldsPattern(dir_ / "job.bin", 0, 3000));
  EXPECT_EQ(fakes::Requests().at(0).path, L"/job.bin");
}

TEST_F(JobTest, ThreadsReachTheDownloadUnchanged) {
  // One worker never overlaps; -5 is automatic mode with four workers.
  for (const auto& [threads, concurrent] :
       std::vector<std::pair<std::int32_t, int>>{{1, 1}, {-5, 3}}) {
    SCOPED_TRACE(threads);
    fakes::Reset();
    Serve(40 * MiB, false, 0, 5);
    const std::wstring output = dir_.W("threads" + std::to_string(threads));
    ASSERT_EQ(Start(Url, output.c_str(), threads, 100), ResultOk);
    FinishDownload();
    EXPECT_EQ(GetDownloadStatus(), JobDone);
    EXPECT_EQ(fakes::MaxConcurrentRequests(), concurrent);
  }
}

// Timing: one failed attempt and its 1 s back-off.
TEST_F(JobTest, DownloadedNeverDropsAfterARetry) {
  const std::uint64_t total = 3 * MiB;
  std::atomic<int> tries{0};
  fakes::SetHandler([&](const FakeRequest& request) {
    FakeResponse response = fakes::RangeResponse(request, total);
    if (request.headers != L"Range: bytes=0-0\r\n" && tries.fetch_add(1) == 0) {
      response.failReadAfter = 2 * MiB;
    }
    return response;
  });
  ASSERT_EQ(Start(Url, output_.c_str(), 1, 2), ResultOk);
  std::uint64_t last = 0;
  bool dropped = false;
  while (GetDownloadStatus() == JobPending) {
    const std::uint64_t now = ReadProgress().downloaded;
    dropped = dropped || now < last;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FinishDownload();
  EXPECT_FALSE(dropped);
  EXPECT_EQ(GetDownloadStatus(), JobDone);
  EXPECT_EQ(tries.load(), 2);
  EXPECT_EQ(ReadProgress().downloaded, total);
  EXPECT_EQ(ReadProgress().total, total);
}

// The job's counters keep the largest report, and the largest report of
// either segment alone stops short of the total.
TEST_F(JobTest, ProgressEndsAtTheTotalWhenSegmentsEndTogether) {
  const std::uint64_t total = fakes::S + 1000;
  fakes::SetHandler(fakes::SegmentsEndingTogether(total, 2));
  ASSERT_EQ(Start(Url, output_.c_str(), 2, 1), ResultOk);
  FinishDownload();
  EXPECT_EQ(GetDownloadStatus(), JobDone);
  EXPECT_EQ(ReadProgress().downloaded, total);
  EXPECT_EQ(ReadProgress().total, total);
}

// Timing: about 2 s of start, poll, cancel and finish from many threads.
TEST_F(JobTest, HammerFromManyThreads) {
  Serve(3 * MiB, false, 256 * 1024, 1);
  constexpr int hosts = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<int> badResults{0};
  std::atomic<int> badStatus{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < hosts; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      while (!stop) {
        switch (random() % 8) {
          case 0: {
            const std::int32_t result = Start(
                Url, output_.c_str(), static_cast<int>(random() % 5) - 1, 1);
            if (result == ResultOk) ++started;
            if (result != ResultOk && result != ResultJobBusy) ++badResults;
            break;
          }
          case 1:
            if (random() % 4 == 0) CancelDownload();
            break;
          case 2:
            FinishDownload();
            break;
          default: {
            const std::int32_t status = GetDownloadStatus();
            if (status != JobPending && status != JobDone &&
                (status > -2 || status < -6)) {
              ++badStatus;
            }
            ReadProgress();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            break;
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  std::atomic<bool> joined{false};
  std::thread watchdog([&] {
    if (!fakes::WaitFor([&] { return joined.load(); },
                        std::chrono::seconds(60))) {
      ADD_FAILURE() << "deadlock: host threads did not end";
      std::abort();
    }
  });
  for (std::thread& thread : threads) thread.join();
  FinishDownload();
  joined = true;
  watchdog.join();

  EXPECT_GT(started.load(), 0);
  EXPECT_EQ(badResults.load(), 0);
  EXPECT_EQ(badStatus.load(), 0);
  const std::int32_t status = GetDownloadStatus();
  EXPECT_TRUE(status == JobDone || (status <= -2 && status >= -6)) << status;
  EXPECT_LE(ReadProgress().downloaded, 3 * MiB);
  EXPECT_EQ(fakes::OpenHandles(), 0);
  // Idle again: a new job starts and completes.
  ASSERT_EQ(Start(), ResultOk);
  FinishDownload();
  EXPECT_EQ(GetDownloadStatus(), JobDone);
}

}  // namespace
