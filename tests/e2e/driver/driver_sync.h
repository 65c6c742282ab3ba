// Synchronisation helpers of the scenarios.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "driver_support.h"

namespace driver {

// One-shot signal with a bounded wait.
class Latch {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Calls CancelDownload from a thread of its own after a delay, counted
// from its start or from when `from` is set, unless stopped first.
class CancelTimer {
 public:
  CancelTimer(const Api &api, int64_t delay_ms, Latch *from = nullptr) {
    if (delay_ms < 0) return;
    thread_ = std::thread([this, &api, delay_ms, from] {
      if (from != nullptr && !from->Wait(kWaitLimitMs)) return;
      int wait_ms = static_cast<int>(std::min<int64_t>(delay_ms, INT32_MAX));
      if (stop_.Wait(wait_ms)) return;
      api.CancelDownload();
      fired_at_ = Clock::now();
      fired_ = true;
    });
  }
  // Only after Stop().
  Clock::time_point FiredAt() const { return fired_at_; }
  ~CancelTimer() { Stop(); }
  void Stop() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
  }
  bool Fired() const { return fired_; }

 private:
  Latch stop_;
  std::atomic<bool> fired_{false};
  Clock::time_point fired_at_;
  std::thread thread_;
};

}  // namespace driver
