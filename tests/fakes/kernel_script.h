// Scripted faults of the native kernel layer: the calls on a file of a
// given name fail with chosen errors in turn, and every call of interest
// is seen in order. One script at a time, installed for its lifetime.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/test_support.h"
#include "platform/native/kernel_faults.h"

namespace fakes {

using ostrel::native::KernelCall;

class KernelScript {
 public:
  KernelScript() {
    ostrel::native::SetKernelFault(
        [this](KernelCall call, const std::wstring& path) {
          return At(call, path);
        });
  }
  ~KernelScript() { ostrel::native::SetKernelFault(nullptr); }
  KernelScript(const KernelScript&) = delete;
  KernelScript& operator=(const KernelScript&) = delete;

  // The next calls of this kind on a file named `name` fail with `errors`
  // in turn; every later one with `then` (0: they work).
  void Fail(KernelCall call, const std::string& name, std::vector<DWORD> errors,
            DWORD then = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_[{call, name}] = Rule{std::move(errors), then, 0};
  }

  // Runs `action` at the start of every call of this kind on a file named
  // `name`, before the call does anything (and before any fault of Fail),
  // with the number of such calls so far (1 for the first). It runs on the
  // engine's thread without the script's lock held, and must not call the
  // kernel layer itself.
  void OnCall(KernelCall call, const std::string& name,
              std::function<void(std::size_t)> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_[{call, name}] = std::move(action);
  }

  // The names of the files that calls of this kind were made on, in order.
  std::vector<std::string> NamesOf(KernelCall call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [seen, file] : seen_) {
      if (seen == call) names.push_back(file);
    }
    return names;
  }

  // The calls seen on files named `name`, in order.
  std::vector<KernelCall> CallsOn(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<KernelCall> calls;
    for (const auto& [call, file] : seen_) {
      if (file == name) calls.push_back(call);
    }
    return calls;
  }

  std::size_t Count(KernelCall call, const std::string& name) const {
    std::size_t count = 0;
    for (KernelCall seen : CallsOn(name)) count += seen == call ? 1 : 0;
    return count;
  }

 private:
  struct Rule {
    std::vector<DWORD> errors;
    DWORD then;
    std::size_t used;
  };

  static std::string FileName(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return Narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
  }

  DWORD At(KernelCall call, const std::wstring& path) {
    const std::string name = FileName(path);
    std::function<void(std::size_t)> action;
    std::size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.emplace_back(call, name);
      const auto found = actions_.find({call, name});
      if (found != actions_.end()) {
        action = found->second;
        for (const auto& seen : seen_) {
          count += seen == std::make_pair(call, name) ? 1 : 0;
        }
      }
    }
    if (action) action(count);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto rule = rules_.find({call, name});
    if (rule == rules_.end()) return 0;
    Rule& r = rule->second;
    return r.used < r.errors.size() ? r.errors[r.used++] : r.then;
  }

  mutable std::mutex mutex_;
  std::map<std::pair<KernelCall, std::string>, Rule> rules_;
  std::map<std::pair<KernelCall, std::string>, std::function<void(std::size_t)>>
      actions_;
  std::vector<std::pair<KernelCall, std::string>> seen_;
};

}  // namespace fakes
