// DownloadFileW end to end over the fake WinHTTP: byte-identical outputs,
// the requests each call makes, the clamps, the parts directory, resume,
// retries, cancellation, and the output file left alone on every result
// that does not reach the merge.
#include "engine/download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/cancel.h"
#include "engine/fetch.h"
#include "engine/layout.h"
#include "fakes/fake_winhttp.h"
#include "fakes/test_support.h"
#include "ostrel.h"

namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;

using fakes::MiB;
using fakes::S;
constexpr wchar_t Url[] = L"http://files.test:8080/data/file.bin";

// A progress callback that checks the call contract as it goes.
struct Progress {
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> onCaller{false};
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> lastTotal{0};
  std::atomic<std::uint64_t> lastDownloaded{0};
  int nonzeroAt = -1;               // the call (from 0) that returns 1
  std::function<void(int)> onCall;  // runs inside the call
};

std::int32_t Track(std::uint64_t downloaded, std::uint64_t total,
                   void* context) {
  Progress& progress = *static_cast<Progress*>(context);
  if (progress.inside.fetch_add(1) != 0) progress.overlapped = true;
  if (std::this_thread::get_id() == progress.caller) progress.onCaller = true;
  const int index = progress.calls.fetch_add(1);
  progress.lastTotal = total;
  progress.lastDownloaded = downloaded;
  if (progress.onCall) progress.onCall(index);
  // Give another worker the chance to overlap, were the calls not
  // serialised.
  std::this_thread::yield();
  progress.inside.fetch_sub(1);
  return index == progress.nonzeroAt ? 1 : 0;
}

std::int32_t Download(const std::wstring& output, std::int32_t threads,
                      std::int32_t attempts, Progress* progress,
                      const wchar_t* url = Url) {
  return DownloadFileW(url, output.c_str(), threads, attempts,
                       progress != nullptr ? Track : nullptr, progress);
}

int RangeRequestsFor(const std::wstring& header) {
  return fakes::RequestsWithHeaders(header);
}

int SegmentRequests() {
  int count = 0;
  for (const FakeRequest& request : fakes::Requests()) {
    if (request.headers != L"Range: bytes=0-0\r\n") ++count;
  }
  return count;
}

std::wstring HeaderOf(std::uint64_t index, std::uint64_t total) {
  const ostrel::Segment segment = ostrel::SegmentBounds(index, total);
  return ostrel::SegmentRangeHeader(segment.firstByte, segment.lastByte);
}

class DownloadTest : public fakes::EngineTest {
 protected:
  std::wstring Output(const std::string& name = "out.bin") const {
    return dir_.W(name);
  }
  std::filesystem::path Path(const std::string& name = "out.bin") const {
    return dir_ / name;
  }
  std::filesystem::path Part(std::uint64_t index,
                             const std::string& name = "out.bin") const {
    return dir_ / (name + ".parts") / ("part_" + std::to_string(index));
  }

  // Writes complete part files for segments first .. last of `total`.
  void LayParts(std::uint64_t total, std::uint64_t first, std::uint64_t last) {
    std::filesystem::create_directories(dir_ / "out.bin.parts");
    for (std::uint64_t i = first; i <= last; ++i) {
      const ostrel::Segment segment = ostrel::SegmentBounds(i, total);
      fakes::WriteBytes(Part(i), fakes::PatternBytes(segment.firstByte,
                                                     segment.segmentLength));
    }
  }

  // No wait for the server is left unbounded, the wait for the response
  // headers included.
  static void ExpectResponseTimeoutOnEveryExchange() {
    std::uint64_t bounded = 0;
    for (const fakes::FakeCall& call : fakes::Calls()) {
      if (call.function == "WinHttpSetOption" &&
          call.values == std::vector<std::uint64_t>{7, 30000, 4}) {
        ++bounded;
      }
    }
    EXPECT_EQ(bounded, fakes::Exchanges());
  }

  static void ExpectCleanExchanges() {
    EXPECT_EQ(fakes::OpenHandles(), 0);
    EXPECT_EQ(fakes::BadCloses(), 0);
    EXPECT_EQ(fakes::CloseOrderViolations(), 0);
  }

  fakes::ScratchDir dir_;
};

TEST(DownloadClamps, WorkersAndAttempts) {
  const std::int32_t min = std::numeric_limits<std::int32_t>::min();
  const std::int32_t max = std::numeric_limits<std::int32_t>::max();
  const std::vector<std::pair<std::int32_t, std::int32_t>> workers = {
      {min, 4}, {-5, 4},  {-1, 4},  {0, 4},    {1, 1},
      {5, 5},   {16, 16}, {17, 16}, {100, 16}, {max, 16}};
  for (const auto& [threads, initial] : workers) {
    EXPECT_EQ(ostrel::InitialWorkers(threads), initial) << threads;
  }
  const std::vector<std::pair<std::int32_t, std::int32_t>> attempts = {
      {min, 1}, {-3, 1},  {0, 1},   {1, 1},    {2, 2},
      {19, 19}, {20, 20}, {21, 20}, {100, 20}, {max, 20}};
  for (const auto& [given, clamped] : attempts) {
    EXPECT_EQ(ostrel::ClampAttempts(given), clamped) << given;
  }
}

struct Shape {
  std::uint64_t total;
  std::int32_t threads;
};

TEST_F(DownloadTest, ByteIdenticalOutputs) {
  std::vector<Shape> shapes;
  for (const std::uint64_t total :
       {std::uint64_t{0}, std::uint64_t{1}, S, S + 1, 40 * MiB + 123}) {
    for (const std::int32_t threads : {1, 4, 16, 0}) {
      shapes.push_back({total, threads});
    }
  }
  int run = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message()
                 << shape.total << " bytes, threads " << shape.threads);
    fakes::Reset();
    const std::string name = "out" + std::to_string(run++) + ".bin";
    // Slow reads keep the workers of one download busy at the same time.
    fakes::SetHandler(fakes::RangeServer(shape.total, 0, 3));
    Progress progress;
    ASSERT_EQ(Download(Output(name), shape.threads, 3, &progress), ResultOk);

    EXPECT_TRUE(fakes::HoldsPattern(Path(name), 0, shape.total));
    const std::uint64_t segments = ostrel::SegmentCount(shape.total);
    const std::vector<FakeRequest> requests = fakes::Requests();
    ASSERT_EQ(requests.size(), 1 + segments);
    EXPECT_EQ(requests[0].headers, L"Range: bytes=0-0\r\n");
    for (const FakeRequest& request : requests) {
      EXPECT_EQ(request.agent, L"QuillmoorClientOstrel/1.0");
      EXPECT_EQ(request.accessType, 4u);
      EXPECT_EQ(request.host, L"files.test");
      EXPECT_EQ(request.port, 8080);
      EXPECT_EQ(request.path, L"/data/file.bin");
      EXPECT_EQ(request.flags, 0u);
    }
    for (std::uint64_t i = 0; i < segments; ++i) {
      // A one-byte resource's only segment asks what the probe asked.
      const std::wstring header = HeaderOf(i, shape.total);
      EXPECT_EQ(RangeRequestsFor(header),
                header == L"Range: bytes=0-0\r\n" ? 2 : 1)
          << i;
      // Complete parts stay for a later call.
      EXPECT_EQ(std::filesystem::file_size(Part(i, name)),
                ostrel::SegmentBounds(i, shape.total).segmentLength);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / (name + ".parts")));
    const std::uint64_t limit = shape.threads > 0 ? shape.threads : 16;
    EXPECT_LE(static_cast<std::uint64_t>(fakes::MaxConcurrentRequests()),
              std::max<std::uint64_t>(1, std::min(limit, segments)));
    if (segments == 3 && shape.threads != 1) {
      EXPECT_EQ(fakes::MaxConcurrentRequests(), 3);
    }
    EXPECT_FALSE(progress.overlapped.load());
    EXPECT_FALSE(progress.onCaller.load());
    EXPECT_EQ(progress.calls.load() > 0, shape.total > 0);
    if (shape.total > 0) {
      EXPECT_EQ(progress.lastTotal.load(), shape.total);
      EXPECT_EQ(progress.lastDownloaded.load(), shape.total);
    }
    EXPECT_FALSE(ostrel::CancelRequested());
    ExpectCleanExchanges();
    ExpectResponseTimeoutOnEveryExchange();
    // The download's own files are gone with it: only the parts remain.
    EXPECT_FALSE(
        std::filesystem::exists(dir_ / (name + ".parts") / "download.lock"));
    EXPECT_FALSE(
        std::filesystem::exists(dir_ / (name + ".parts") / "merged.tmp"));
    std::filesystem::remove_all(dir_ / (name + ".parts"));
    std::filesystem::remove(Path(name));
  }
}

// Each worker's last transfer report is made before either segment is
// counted, so neither carries the other's bytes: the total is reported
// once both are in, still from a worker and one call at a time.
TEST_F(DownloadTest, LastReportIsTheTotalWhenSegmentsEndTogether) {
  const std::uint64_t total = S + 1000;
  fakes::SetHandler(fakes::SegmentsEndingTogether(total, 2));
  Progress progress;
  ASSERT_EQ(Download(Output(), 2, 1, &progress), ResultOk);
  EXPECT_EQ(progress.lastDownloaded.load(), total);
  EXPECT_EQ(progress.lastTotal.load(), total);
  EXPECT_FALSE(progress.overlapped.load());
  EXPECT_FALSE(progress.onCaller.load());
  EXPECT_TRUE(fakes::HoldsPattern(Path(), 0, total));
}

TEST_F(DownloadTest, SegmentRequestsComeFromWorkerThreads) {
  fakes::SetHandler(fakes::RangeServer(S + 1));
  ASSERT_EQ(Download(Output(), 2, 1, nullptr), ResultOk);
  const std::vector<FakeRequest> requests = fakes::Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The probe runs on the caller's thread, every segment on a worker's.
  EXPECT_EQ(requests[0].thread, std::this_thread::get_id());
  EXPECT_NE(requests[1].thread, std::this_thread::get_id());
  EXPECT_NE(requests[2].thread, std::this_thread::get_id());
}

TEST_F(DownloadTest, NullArgumentsClearTheFlagAndDoNothing) {
  const std::vector<std::pair<const wchar_t*, const wchar_t*>> cases = {
      {nullptr, L"unused.bin"}, {Url, nullptr}, {nullptr, nullptr}};
  for (const auto& [url, output] : cases) {
    ostrel::RequestCancel();
    EXPECT_EQ(DownloadFileW(url, output, 4, 3, Track, nullptr),
              ResultBadArgument);
    EXPECT_FALSE(ostrel::CancelRequested());
  }
  EXPECT_TRUE(fakes::Calls().empty());
  EXPECT_FALSE(std::filesystem::exists("unused.bin.parts"));
}

TEST_F(DownloadTest, PendingCancellationIsDiscardedAtTheStart) {
  fakes::SetHandler(fakes::RangeServer(1000));
  CancelDownload();
  EXPECT_EQ(Download(Output(), 1, 1, nullptr), ResultOk);
  EXPECT_TRUE(fakes::HoldsPattern(Path(), 0, 1000));
}

TEST_F(DownloadTest, ProbeFailuresTouchNothing) {
  struct Case {
    const char* name;
    std::wstring url;
    std::uint64_t exchanges;
  };
  const std::vector<Case> cases = {
      {"garbage URL", L"no url at all", 0},
      {"other scheme", L"ftp://files.test/data/file.bin", 0},
      {"size unknown", Url, 1},
  };
  fakes::WriteBytes(Path(), "previous");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    fakes::CrackOptions options;
    options.acceptFtp = true;
    fakes::SetCrackOptions(options);
    EXPECT_EQ(Download(Output(), 4, 3, nullptr, c.url.c_str()),
              ResultProbeFailed);
    EXPECT_EQ(fakes::Exchanges(), c.exchanges);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin.parts"));
    EXPECT_EQ(fakes::ReadBytes(Path()), "previous");
  }
}

TEST_F(DownloadTest, PartsDirectoryThatCannotBeMadeIsAFileError) {
  struct Case {
    const char* name;
    std::string output;
    std::string blocker;  // a regular file in the way
  };
  const std::vector<Case> cases = {
      {"parts path is a file", "out.bin", "out.bin.parts"},
      {"a parent is a file", "blocked/out.bin", "blocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    fakes::SetHandler(fakes::RangeServer(3 * S));
    fakes::WriteBytes(dir_ / c.blocker, "in the way");
    fakes::WriteBytes(Path(), "previous");
    EXPECT_EQ(Download(Output(c.output), 4, 3, nullptr), ResultFileError);
    EXPECT_EQ(fakes::ReadBytes(Path()), "previous");
    EXPECT_EQ(fakes::Requests().size(), 1u);  // the probe alone
    EXPECT_EQ(fakes::ReadBytes(dir_ / c.blocker), "in the way");
    std::filesystem::remove(dir_ / c.blocker);
  }
}

TEST_F(DownloadTest, MissingDirectoriesOfTheOutputAreMade) {
  fakes::SetHandler(fakes::RangeServer(5000));
  EXPECT_EQ(Download(Output("new/sub/out.bin"), 2, 1, nullptr), ResultOk);
  EXPECT_TRUE(fakes::HoldsPattern(dir_ / "new/sub/out.bin", 0, 5000));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "new/sub/out.bin.parts"));
}

TEST_F(DownloadTest, ZeroSizeResource) {
  fakes::SetHandler(fakes::RangeServer(0));
  fakes::WriteBytes(Path(), std::string(1000, 'o'));
  Progress progress;
  EXPECT_EQ(Download(Output(), 0, 3, &progress), ResultOk);
  EXPECT_EQ(std::filesystem::file_size(Path()), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "out.bin.parts"));
  EXPECT_EQ(progress.calls.load(), 0);
  EXPECT_EQ(fakes::Requests().size(), 1u);
}

// An empty path names no file: refused before the probe, nothing made.
TEST_F(DownloadTest, EmptyOutputPathIsRefusedAtOnce) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  fakes::SetHandler(fakes::RangeServer(100));
  const std::int32_t result = Download(L"", 1, 1, nullptr);
  std::filesystem::current_path(before);
  EXPECT_EQ(result, ResultFileError);
  EXPECT_TRUE(fakes::Calls().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// A relative output path is made full once, when the call begins: a host
// that moves its current directory meanwhile moves none of the files.
TEST_F(DownloadTest, RelativeOutputPathStaysWhereTheCallBegan) {
  const std::uint64_t total = 3 * S;
  fakes::SetHandler(fakes::RangeServer(total));
  std::filesystem::create_directories(dir_ / "d1");
  std::filesystem::create_directories(dir_ / "d2");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "d1");
  Progress progress;
  progress.onCall = [&](int index) {
    if (index == 0) std::filesystem::current_path(dir_ / "d2");
  };
  const std::int32_t result = Download(L"out.bin", 1, 1, &progress);
  std::filesystem::current_path(before);
  EXPECT_EQ(result, ResultOk);
  EXPECT_TRUE(fakes::HoldsPattern(dir_ / "d1" / "out.bin", 0, total));
  for (std::uint64_t index = 0; index < 3; ++index) {
    EXPECT_TRUE(std::filesystem::exists(dir_ / "d1" / "out.bin.parts" /
                                        ("part_" + std::to_string(index))));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "d2"));
}

// Every initial worker makes one attempt at a segment of its own before
// any can give up, so the first wave of requests counts the workers.
TEST_F(DownloadTest, WorkerCountSeenThroughRequests) {
  const std::vector<std::pair<std::int32_t, int>> cases = {
      {-5, 4}, {0, 4}, {1, 1}, {16, 16}, {17, 16}, {100, 16}};
  for (const auto& [threads, workers] : cases) {
    SCOPED_TRACE(threads);
    fakes::Reset();
    fakes::SetHandler([](const FakeRequest& request) {
      FakeResponse response = fakes::RangeResponse(request, 20 * S);
      if (request.headers != L"Range: bytes=0-0\r\n") response.status = 503;
      return response;
    });
    std::int32_t result = -1;
    std::thread call([&, threads = threads] {
      result = Download(Output(), threads, 1, nullptr);
    });
    const bool reached = fakes::WaitFor(
        [&, workers = workers] { return SegmentRequests() >= workers; },
        std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int seen = SegmentRequests();
    CancelDownload();  // shortens the back-offs
    call.join();
    EXPECT_TRUE(reached);
    EXPECT_EQ(seen, workers);
    EXPECT_EQ(SegmentRequests(), workers);
    EXPECT_LE(fakes::MaxConcurrentRequests(), workers);
    EXPECT_EQ(result, ResultSegmentFailed);
    ExpectCleanExchanges();
  }
}

// Timing: about 1 s per case, the back-off after the one attempt.
TEST_F(DownloadTest, AttemptsBelowOneMeanOne) {
  for (const std::int32_t attempts : {-3, 0, 1}) {
    SCOPED_TRACE(attempts);
    fakes::Reset();
    fakes::SetHandler([](const FakeRequest& request) {
      FakeResponse response = fakes::RangeResponse(request, 1000);
      if (response.status == 206 &&
          request.headers != L"Range: bytes=0-0\r\n") {
        response.status = 200;  // ignores the range
      }
      return response;
    });
    fakes::WriteBytes(Path(), "previous");
    EXPECT_EQ(Download(Output(), 1, attempts, nullptr), ResultSegmentFailed);
    EXPECT_EQ(SegmentRequests(), 1);
    EXPECT_TRUE(ostrel::CancelRequested());
    EXPECT_FALSE(std::filesystem::exists(Part(0)));
    EXPECT_EQ(fakes::ReadBytes(Path()), "previous");
  }
}

TEST_F(DownloadTest, NonzeroCallbackMidTransferFailsTheCall) {
  const std::uint64_t total = 40 * MiB;
  fakes::SetHandler(fakes::RangeServer(total, 256 * 1024, 2));
  fakes::WriteBytes(Path(), "previous");
  Progress progress;
  progress.nonzeroAt = 4;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Download(Output(), 4, 5, &progress), ResultSegmentFailed);
  EXPECT_LT(fakes::SecondsSince(start), 3.0);  // no back-off is slept out
  EXPECT_TRUE(ostrel::CancelRequested());
  EXPECT_EQ(fakes::ReadBytes(Path()), "previous");
  EXPECT_EQ(SegmentRequests(), 3);  // no second attempt at any segment
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(std::filesystem::exists(Part(i))) << i;
  }
  ExpectCleanExchanges();
}

TEST_F(DownloadTest, CancelDownloadDuringATransferFailsTheCall) {
  const std::uint64_t total = 40 * MiB;
  fakes::SetHandler([total](const FakeRequest& request) {
    FakeResponse response = fakes::RangeResponse(request, total, 256 * 1024, 2);
    response.onRead = [](std::uint64_t offset) {
      if (offset == 2 * MiB) CancelDownload();
    };
    return response;
  });
  EXPECT_EQ(Download(Output(), 2, 3, nullptr), ResultSegmentFailed);
  EXPECT_TRUE(ostrel::CancelRequested());
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(DownloadTest, CancelBetweenSegmentsIsACancellation) {
  const std::uint64_t total = 40 * MiB;
  LayParts(total, 0, 2);
  fakes::SetHandler(fakes::RangeServer(total));
  fakes::WriteBytes(Path(), "previous");
  Progress progress;
  progress.onCall = [](int index) {
    if (index == 0) CancelDownload();
  };
  EXPECT_EQ(Download(Output(), 2, 3, &progress), ResultCancelled);
  EXPECT_EQ(fakes::Requests().size(), 1u);  // the probe alone
  EXPECT_TRUE(ostrel::CancelRequested());
  EXPECT_EQ(fakes::ReadBytes(Path()), "previous");
  // Nothing of the complete parts is lost: a later call merges them.
  fakes::Reset();
  fakes::SetHandler(fakes::RangeServer(total));
  EXPECT_EQ(Download(Output(), 2, 3, nullptr), ResultOk);
  EXPECT_EQ(fakes::Requests().size(), 1u);
  EXPECT_TRUE(fakes::HoldsPattern(Path(), 0, total));
}

// Timing: one failed attempt and its 1 s back-off.
TEST_F(DownloadTest, RetryAfterAMidBodyFailure) {
  const std::uint64_t total = 40 * MiB + 123;
  const std::wstring second = HeaderOf(1, total);
  std::atomic<int> tries{0};
  fakes::SetHandler([&](const FakeRequest& request) {
    FakeResponse response = fakes::RangeResponse(request, total);
    if (request.headers == second && tries.fetch_add(1) == 0) {
      response.failReadAfter = 5 * MiB + 17;
    }
    return response;
  });
  Progress progress;
  EXPECT_EQ(Download(Output(), 4, 2, &progress), ResultOk);
  EXPECT_TRUE(fakes::HoldsPattern(Path(), 0, total));
  EXPECT_EQ(RangeRequestsFor(second), 2);
  EXPECT_EQ(RangeRequestsFor(HeaderOf(0, total)), 1);
  EXPECT_EQ(RangeRequestsFor(HeaderOf(2, total)), 1);
  EXPECT_FALSE(progress.overlapped.load());
  ExpectCleanExchanges();
}

// Timing: the failing segment's 1 s back-off.
TEST_F(DownloadTest, FailedCallLeavesCompletePartsForTheNext) {
  const std::uint64_t total = 40 * MiB + 5;
  const std::wstring last = HeaderOf(2, total);
  fakes::SetHandler([&](const FakeRequest& request) {
    FakeResponse response = fakes::RangeResponse(request, total);
    if (request.headers == last) response.contentRange = L"bytes 0-0/1";
    return response;
  });
  fakes::WriteBytes(Path(), "previous");
  // One worker: segments 0 and 1 are done before segment 2 fails.
  EXPECT_EQ(Download(Output(), 1, 1, nullptr), ResultSegmentFailed);
  EXPECT_EQ(fakes::ReadBytes(Path()), "previous");
  EXPECT_TRUE(fakes::HoldsPattern(Part(0), 0, S));
  EXPECT_TRUE(fakes::HoldsPattern(Part(1), S, S));
  EXPECT_FALSE(std::filesystem::exists(Part(2)));

  fakes::Reset();
  fakes::SetHandler(fakes::RangeServer(total));
  Progress progress;
  EXPECT_EQ(Download(Output(), 1, 1, &progress), ResultOk);
  EXPECT_TRUE(fakes::HoldsPattern(Path(), 0, total));
  ASSERT_EQ(fakes::Requests().size(), 2u);
  EXPECT_EQ(fakes::Requests()[1].headers, last);
}

TEST_F(DownloadTest, OtherResourceOfTheSameSizeIsResumedBlindly) {
  // A complete-sized part from elsewhere counts as done: only the size
  // marks a part complete.
  const std::uint64_t total = S + 10;
  std::filesystem::create_directories(dir_ / "out.bin.parts");
  fakes::WriteBytes(Part(0), std::string(S, 'z'));
  fakes::SetHandler(fakes::RangeServer(total));
  EXPECT_EQ(Download(Output(), 2, 1, nullptr), ResultOk);
  const std::string output = fakes::ReadBytes(Path());
  ASSERT_EQ(output.size(), total);
  EXPECT_EQ(output.substr(0, S), std::string(S, 'z'));
  EXPECT_EQ(output.substr(S), fakes::PatternBytes(S, 10));
  EXPECT_EQ(fakes::Requests().size(), 2u);
}

TEST_F(DownloadTest, CancellationInOneCallEndsAnother) {
  const std::uint64_t total = 40 * MiB;
  fakes::SetHandler([total](const FakeRequest& request) {
    return fakes::RangeResponse(request, total, 128 * 1024, 5);
  });
  std::int32_t other = -1;
  std::thread call([&] { other = Download(Output("b.bin"), 2, 3, nullptr); });
  // The first call's workers are transferring before the second begins,
  // whose start would otherwise clear a flag meant for it.
  ASSERT_TRUE(fakes::WaitFor([] { return fakes::Requests().size() >= 3; },
                             std::chrono::seconds(5)));
  Progress progress;
  progress.nonzeroAt = 2;
  const std::int32_t own = Download(Output("a.bin"), 2, 3, &progress);
  call.join();
  EXPECT_TRUE(own == ResultCancelled || own == ResultSegmentFailed) << own;
  EXPECT_TRUE(other == ResultCancelled || other == ResultSegmentFailed)
      << other;
  EXPECT_FALSE(std::filesystem::exists(Path("a.bin")));
  EXPECT_FALSE(std::filesystem::exists(Path("b.bin")));
  ExpectCleanExchanges();
}

// Two downloads into one output path would write the same part files, each
// counting the other's half-written parts as its own. The second is
// refused before it sends a segment request or opens a part; the first
// runs on undisturbed.
TEST_F(DownloadTest, PartsDirectoryInUseIsRefusedAtOnce) {
  const std::uint64_t total = 2 * S + 5;
  fakes::SetHandler([total](const FakeRequest& request) {
    return fakes::RangeResponse(request, total, 256 * 1024, 5);
  });
  fakes::WriteBytes(Path(), "the old output");
  std::int32_t first = -1;
  std::thread running([&] { first = Download(Output(), 1, 1, nullptr); });
  ASSERT_TRUE(fakes::WaitFor([] { return SegmentRequests() >= 1; },
                             std::chrono::seconds(10)));

  const std::size_t requestsBefore = fakes::Requests().size();
  EXPECT_EQ(Download(Output(), 4, 1, nullptr), ResultFileError);
  // Only the refused call's own size probe went out.
  EXPECT_EQ(fakes::Requests().size(), requestsBefore + 1);
  EXPECT_FALSE(ostrel::CancelRequested());
  EXPECT_TRUE(fakes::ReadBytes(Path()) == "the old output");

  // Windows drops dots and spaces at the end of a name: these are the
  // same output, and so the same parts directory.
  for (const char* alias : {"out.bin.", "out.bin ", "sub/../out.bin"}) {
    SCOPED_TRACE(alias);
    EXPECT_EQ(Download(Output(alias), 4, 1, nullptr), ResultFileError);
  }
  EXPECT_EQ(fakes::Requests().size(), requestsBefore + 4);

  running.join();
  EXPECT_EQ(first, ResultOk);
  EXPECT_TRUE(fakes::HoldsPattern(Path(), 0, total));
  EXPECT_EQ(SegmentRequests(), 3);
  // Once the first is over, the directory is free for the next call.
  EXPECT_EQ(Download(Output(), 1, 1, nullptr), ResultOk);
  EXPECT_EQ(SegmentRequests(), 3);
  ExpectCleanExchanges();
}

// The lock deletes only a lock file it made itself. Whatever stood at its
// name before is held for the download and left as it was, or, when it
// cannot be opened as a file, refuses the download before any segment.
TEST_F(DownloadTest, WhatStandsAtTheLockNameIsLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& lock)> place;
    std::int32_t result;
  };
  const std::filesystem::path precious = dir_ / "precious.txt";
  const std::vector<Case> cases = {
      {"a link to a user's file",
       [&](const std::filesystem::path& lock) {
         std::filesystem::create_symlink(precious, lock);
       },
       ResultOk},
      {"a lock left by a download that died",
       [](const std::filesystem::path& lock) {
         fakes::WriteBytes(lock, "left behind");
       },
       ResultOk},
      {"a dangling link",
       [&](const std::filesystem::path& lock) {
         std::filesystem::create_symlink(dir_ / "gone", lock);
       },
       ResultFileError},
      {"a directory",
       [](const std::filesystem::path& lock) {
         std::filesystem::create_directory(lock);
       },
       ResultFileError},
  };
  const std::uint64_t total = S + 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    fakes::SetHandler(fakes::RangeServer(total));
    std::filesystem::remove_all(dir_ / "out.bin.parts");
    std::filesystem::remove(Path());
    fakes::WriteBytes(precious, "the user's own file");
    std::filesystem::create_directory(dir_ / "out.bin.parts");
    const std::filesystem::path lock = dir_ / "out.bin.parts" / "download.lock";
    c.place(lock);
    const auto before = std::filesystem::symlink_status(lock).type();
    auto content = [&lock] {
      return std::filesystem::is_regular_file(lock) ? fakes::ReadBytes(lock)
                                                    : std::string();
    };
    const std::string contentBefore = content();

    EXPECT_EQ(Download(Output(), 2, 1, nullptr), c.result);
    EXPECT_EQ(fakes::ReadBytes(precious), "the user's own file");
    EXPECT_EQ(std::filesystem::symlink_status(lock).type(), before);
    EXPECT_EQ(content(), contentBefore);
    if (c.result == ResultOk) {
      EXPECT_TRUE(fakes::HoldsPattern(Path(), 0, total));
    } else {
      EXPECT_EQ(SegmentRequests(), 0);
      EXPECT_FALSE(std::filesystem::exists(Path()));
    }
  }
}

// A worker that meets the flag between segments leaves the rest untaken.
// Should another download clear the flag before this one decides, the
// parts on disk are not the whole file: no merge, the output stays.
TEST_F(DownloadTest, FlagClearedByAnotherCallBeforeTheDecisionIsNoMerge) {
  const std::uint64_t total = 2 * S;
  fakes::SetHandler(fakes::RangeServer(total));
  LayParts(total, 0, 0);
  fakes::WriteBytes(Path(), "the old output");
  std::atomic<pid_t> worker{0};
  Progress progress;
  progress.nonzeroAt = 0;  // the report of part 0, found on disk
  progress.onCall = [&](int) {
    // Still active when the monitor begins its first wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    worker = static_cast<pid_t>(gettid());
  };
  std::thread other([&] {
    ASSERT_TRUE(fakes::WaitFor([&] { return worker.load() != 0; },
                               std::chrono::seconds(10)));
    // Once the only worker's thread is gone, and long before the
    // monitor's next wake-up; a null argument is the quickest whole call.
    const std::filesystem::path task =
        "/proc/self/task/" + std::to_string(worker.load());
    ASSERT_TRUE(fakes::WaitFor([&] { return !std::filesystem::exists(task); },
                               std::chrono::seconds(10)));
    EXPECT_EQ(DownloadFileW(nullptr, nullptr, 1, 1, nullptr, nullptr),
              ResultBadArgument);
  });
  EXPECT_EQ(Download(Output(), 1, 1, &progress), ResultSegmentFailed);
  other.join();
  EXPECT_EQ(SegmentRequests(), 0);
  EXPECT_TRUE(fakes::ReadBytes(Path()) == "the old output");
  EXPECT_TRUE(std::filesystem::exists(Part(0)));
}

}  // namespace
