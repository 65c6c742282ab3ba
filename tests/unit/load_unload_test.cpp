// The unload step at the end of the process: the job's thread has been
// stopped there already, and the threading runtime's locks it may have held
// stay held, so the step leaves the thread and the slot alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "engine/job.h"
#include "fakes/fake_winhttp.h"
#include "fakes/test_support.h"
#include "ostrel.h"

namespace {

constexpr wchar_t Url[] = L"http://files.test/job.bin";

class LoadUnloadTest : public fakes::EngineTest {
 protected:
  void TearDown() override {
    ostrel::SetProcessExiting(false);
    open_ = true;
    FinishDownload();
    EngineTest::TearDown();
  }

  // A job whose probe waits until the test opens it.
  void StartHeldJob() {
    fakes::SetHandler([this](const fakes::FakeRequest& request) {
      fakes::WaitFor([this] { return open_.load(); }, std::chrono::seconds(30));
      return fakes::RangeResponse(request, fakes::MiB);
    });
    ASSERT_EQ(StartDownloadW(Url, output_.c_str(), 1, 1), ResultOk);
  }

  fakes::ScratchDir dir_;
  std::wstring output_ = dir_.W("job.bin");
  std::atomic<bool> open_{false};
};

TEST_F(LoadUnloadTest, AtProcessExitTheHeldJobThreadIsNotTouched) {
  StartHeldJob();
  ostrel::SetProcessExiting(true);
  ostrel::DestroyJobThread();
  // Neither detached nor destroyed: the slot still holds the thread.
  EXPECT_TRUE(ostrel::JobThread().joinable());

  ostrel::SetProcessExiting(false);
  open_ = true;
  FinishDownload();
  EXPECT_FALSE(ostrel::JobThread().joinable());
  EXPECT_EQ(GetDownloadStatus(), JobDone);
}

}  // namespace
