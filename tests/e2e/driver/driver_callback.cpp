#include "driver_callback.h"

#include <cinttypes>
#include <cstdio>

namespace driver {

namespace {

void RaiseTo(std::atomic<uint64_t> *value, uint64_t candidate) {
  uint64_t seen = value->load();
  while (seen < candidate && !value->compare_exchange_weak(seen, candidate)) {
  }
}

// Once triggered, every further call keeps answering the cancel result.
int32_t CallbackAnswer(CallbackState *state, uint64_t downloaded) {
  if (state->cancelled) return state->cancel_result;
  if (!state->cancel_enabled || downloaded < state->cancel_at_bytes) return 0;
  if (state->peer != nullptr && state->peer->calls == 0) return 0;
  state->cancelled_at = downloaded;
  if (state->peer != nullptr)
    state->peer_calls_at_cancel = state->peer->calls.load();
  state->cancelled = true;
  return state->cancel_result;
}

}  // namespace

int32_t OSTREL_CALL RecordProgress(uint64_t downloaded, uint64_t total,
                                   void *context) {
  auto *state = static_cast<CallbackState *>(context);
  if (state->inside.fetch_add(1) != 0) state->overlap = true;
  DWORD thread = GetCurrentThreadId();
  if (thread == state->caller_thread) state->caller_called = true;
  state->threads.Add(thread);
  if (state->calls.fetch_add(1) == 0) state->first_call.Set();
  RaiseTo(&state->max_downloaded, downloaded);
  state->last_total = total;
  if (state->log != nullptr) state->log->Append(downloaded, total, thread);
  if (state->delay_ms != 0) Sleep(state->delay_ms);
  int32_t answer = CallbackAnswer(state, downloaded);
  state->inside.fetch_sub(1);
  return answer;
}

void PutCallbackState(const CallbackState &state, const char *suffix) {
  auto key = [suffix](const char *name) { return std::string(name) + suffix; };
  PutU64(key("callbacks").c_str(), state.calls);
  PutU64(key("max_downloaded").c_str(), state.max_downloaded);
  PutU64(key("total").c_str(), state.last_total);
  PutInt(key("callback_threads").c_str(), state.threads.Count());
  PutInt(key("callback_threads_overflow").c_str(), state.threads.Overflow());
  PutInt(key("caller_thread_called").c_str(), state.caller_called);
  PutInt(key("overlap").c_str(), state.overlap);
  PutInt(key("cancel_triggered").c_str(), state.cancelled);
  PutU64(key("cancelled_at").c_str(), state.cancelled_at);
}

}  // namespace driver
