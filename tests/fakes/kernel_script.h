// Scripted faults of the native kernel layer: the calls on a file of a
// given name fail with chosen errors in turn, and every call of interest
// is seen in order. One script at a time, installed for its lifetime.
#pragma once

#include <cstddef>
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
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.emplace_back(call, name);
    const auto rule = rules_.find({call, name});
    if (rule == rules_.end()) return 0;
    Rule& r = rule->second;
    return r.used < r.errors.size() ? r.errors[r.used++] : r.then;
  }

  mutable std::mutex mutex_;
  std::map<std::pair<KernelCall, std::string>, Rule> rules_;
  std::vector<std::pair<KernelCall, std::string>> seen_;
};

}  // namespace fakes
