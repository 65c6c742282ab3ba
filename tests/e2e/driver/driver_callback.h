// Progress callback instrumentation: what a download call's callback saw,
// and how it answers.
#pragma once

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver_sync.h"
#include "ostrel.h"

namespace driver {

// Set of distinct thread ids, filled lock-free from inside callbacks.
class ThreadSet {
 public:
  void Add(DWORD id) {
    for (auto &slot : slots_) {
      DWORD seen = 0;
      if (slot.compare_exchange_strong(seen, id) || seen == id) return;
    }
    overflow_ = true;
  }
  int Count() const {
    int count = 0;
    for (const auto &slot : slots_) count += slot.load() != 0;
    return count;
  }
  bool Overflow() const { return overflow_; }

 private:
  std::array<std::atomic<DWORD>, 128> slots_{};  // Thread ids are never 0.
  std::atomic<bool> overflow_{false};
};

// Every callback's arguments, kept in memory during the transfer and written
// out afterwards, so that logging does not slow the transfer down.
class ProgressLog {
 public:
  explicit ProgressLog(size_t capacity) : entries_(capacity) {}
  void Append(uint64_t downloaded, uint64_t total, DWORD thread) {
    size_t index = next_.fetch_add(1);
    if (index < entries_.size()) entries_[index] = {downloaded, total, thread};
  }
  // Only after the download call has returned.
  bool WriteTo(const std::wstring &path) const {
    FILE *file = _wfopen(path.c_str(), L"wb");
    if (file == nullptr) return false;
    for (size_t i = 0; i < Stored(); ++i)
      std::fprintf(file, "%" PRIu64 ",%" PRIu64 ",%lu\n",
                   entries_[i].downloaded, entries_[i].total,
                   entries_[i].thread);
    return std::fclose(file) == 0;
  }
  size_t Stored() const { return std::min(next_.load(), entries_.size()); }
  size_t Dropped() const { return next_.load() - Stored(); }

 private:
  struct Entry {
    uint64_t downloaded;
    uint64_t total;
    DWORD thread;
  };
  std::vector<Entry> entries_;
  std::atomic<size_t> next_{0};
};

// What one download call's callback saw, and how it answers.
struct CallbackState {
  // Set before the download call, only read by the callback.
  DWORD caller_thread = 0;
  bool cancel_enabled = false;
  uint64_t cancel_at_bytes = 0;
  int32_t cancel_result = 1;
  DWORD delay_ms = 0;
  ProgressLog *log = nullptr;
  // Cancel only once this other call's callback has run (two-gets).
  const CallbackState *peer = nullptr;

  std::atomic<uint64_t> calls{0};
  Latch first_call;
  std::atomic<uint64_t> max_downloaded{0};
  std::atomic<uint64_t> last_total{0};
  std::atomic<uint64_t> cancelled_at{0};
  std::atomic<uint64_t> peer_calls_at_cancel{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<bool> caller_called{false};
  std::atomic<bool> cancelled{false};
  ThreadSet threads;
};

int32_t OSTREL_CALL RecordProgress(uint64_t downloaded, uint64_t total,
                                   void *context);
// Prints every count of the state, each key followed by suffix.
void PutCallbackState(const CallbackState &state, const char *suffix);

}  // namespace driver
