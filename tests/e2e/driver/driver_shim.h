// Calls on a misaligned stack
//
// GCC's i686 code assumes esp = 0 mod 16 at every call, but a 32-bit host
// built with MSVC keeps only 4-byte alignment. The shim enters a stdcall
// function with esp = 4 mod 16 (so also 4 mod 8) at the call instruction:
// an 8-byte variable in the callee's frame that the compiler placed on an
// 8-byte boundary lands 4 bytes off it, unless the callee realigns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct MisalignedCall {
  uint32_t function;        // a stdcall function of count 4-byte arguments
  const uint32_t *args;     // first to last
  uint32_t count;           // number of 4-byte arguments
  uint32_t result;          // eax after the call
  uint32_t esp_at_call;     // esp at the call instruction
  int32_t stack_imbalance;  // esp after the return minus where it belongs
};

// The shim reads and writes these offsets.
static_assert(sizeof(void *) == 4, "the shim is i686 code");
static_assert(offsetof(MisalignedCall, function) == 0 &&
                  offsetof(MisalignedCall, args) == 4 &&
                  offsetof(MisalignedCall, count) == 8 &&
                  offsetof(MisalignedCall, result) == 12 &&
                  offsetof(MisalignedCall, esp_at_call) == 16 &&
                  offsetof(MisalignedCall, stack_imbalance) == 20,
              "MisalignedCall layout as the shim sees it");

extern "C" void CallOnMisalignedStack(MisalignedCall *call);  // cdecl

namespace driver {

template <typename T>
uint32_t Word(T value) {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  else
    return static_cast<uint32_t>(value);
}

template <typename Function, typename... Params>
MisalignedCall CallMisaligned(Function function, Params... params) {
  const uint32_t words[] = {Word(params)...};
  MisalignedCall call{Word(function), words, sizeof...(params), 0, 0, 0};
  CallOnMisalignedStack(&call);
  return call;
}

void PutMisalignedCall(const MisalignedCall &call);

}  // namespace driver
