// Small helpers shared by the unit tests: a scratch directory per test,
// whole-file reads and writes, and the checks of a downloaded file
// against the fake server's generated resource.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/cancel.h"
#include "engine/layout.h"
#include "engine/url_exchange.h"
#include "fakes/fake_winhttp.h"

namespace fakes {

inline std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

inline std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow += static_cast<char>(c);
  return narrow;
}

// A fresh directory under /tmp, removed with everything in it at the end.
// Sizes the tests speak in: MiB, GiB, S (one segment) and the largest
// 64-bit value.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
constexpr std::uint64_t S = ostrel::SegmentSize;
constexpr std::uint64_t Max64 = std::numeric_limits<std::uint64_t>::max();

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = "/tmp/ostrel-unit-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }
  // The engine's wide form of a path inside the directory.
  std::wstring W(const std::string& name) const {
    return Wide((path_ / name).string());
  }

 private:
  std::filesystem::path path_;
};

// A full disk for the files this process writes while it lives: every
// write that would make a file longer than `bytes` fails (with EFBIG, the
// signal that would otherwise end the process being ignored). Unlike a
// device such as /dev/full it is no path, so nothing can delete or
// replace it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    savedSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, savedSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*savedSignal_)(int) = SIG_DFL;
};

inline void WriteBytes(const std::filesystem::path& path,
                       const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole file; empty when there is none.
inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::string();
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline std::string PatternBytes(std::uint64_t first, std::uint64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  FillPattern(first, reinterpret_cast<unsigned char*>(bytes.data()),
              bytes.size());
  return bytes;
}

// The file holds exactly bytes first .. first + length - 1 of the pattern.
inline ::testing::AssertionResult HoldsPattern(
    const std::filesystem::path& path, std::uint64_t first,
    std::uint64_t length) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return ::testing::AssertionFailure() << path << ": no file";
  if (size != length) {
    return ::testing::AssertionFailure()
           << path << ": " << size << " bytes, want " << length;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<char> got(1 << 20);
  std::vector<char> want(got.size());
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(got.size(), length - done));
    in.read(got.data(), static_cast<std::streamsize>(n));
    FillPattern(first + done, reinterpret_cast<unsigned char*>(want.data()), n);
    if (std::memcmp(got.data(), want.data(), n) != 0) {
      std::size_t at = 0;
      while (got[at] == want[at]) ++at;
      return ::testing::AssertionFailure()
             << path << ": first difference at byte " << done + at;
    }
    done += n;
  }
  return ::testing::AssertionSuccess();
}

// Waits until the condition holds, at most `limit`.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// A correct range server whose segment transfers all reach the end of
// their bodies before any of them may end: every worker's last report is
// made before any of these segments is counted. Each waits for `segments`
// transfers there, at most 10 s.
inline Handler SegmentsEndingTogether(std::uint64_t total, int segments) {
  auto atEnd = std::make_shared<std::atomic<int>>(0);
  return [=](const FakeRequest& request) {
    FakeResponse response = RangeResponse(request, total);
    const std::uint64_t length = response.bodyLength;
    response.onRead = [=](std::uint64_t offset) {
      if (offset != length) return;
      atEnd->fetch_add(1);
      WaitFor([&] { return atEnd->load() >= segments; },
              std::chrono::seconds(10));
    };
    return response;
  };
}

// Every test starts from a clear cancel flag and a fake without script.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    ostrel::ClearCancel();
  }
  void TearDown() override {
    ostrel::ClearCancel();
    Reset();
  }
};

// A scratch directory with an empty parts directory, and the URL parts
// of the resource the fake serves: what a segment fetch or a worker needs.
class PartsDirTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::filesystem::create_directory(dir_ / "out.parts");
    partsDir_ = dir_.W("out.parts");
    parts_.host = L"files.test";
    parts_.requestPath = L"/f.bin";
    parts_.port = 8080;
  }

  ScratchDir dir_;
  std::wstring partsDir_;
  ostrel::UrlParts parts_;
};

}  // namespace fakes
