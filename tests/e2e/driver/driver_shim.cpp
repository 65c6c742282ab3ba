#include "driver_shim.h"

#include "driver_support.h"

// esi holds the MisalignedCall and ebx the esp of the call across the
// callee, which must preserve both (as it must ebp and edi).
asm(R"(
    .text
    .globl _CallOnMisalignedStack
_CallOnMisalignedStack:
    push %ebp
    mov %esp, %ebp
    push %ebx
    push %esi
    push %edi
    mov 8(%ebp), %esi
    mov 8(%esi), %ecx
    lea (,%ecx,4), %edx
    mov %esp, %ebx
    sub %edx, %ebx
    and $-16, %ebx
    sub $12, %ebx            # room for the arguments, and esp = 4 mod 16
    mov %ebx, %esp
    mov 4(%esi), %edi
    xor %eax, %eax
1:  cmp %ecx, %eax           # the arguments, first at the lowest address
    jae 2f
    mov (%edi,%eax,4), %edx
    mov %edx, (%esp,%eax,4)
    inc %eax
    jmp 1b
2:  mov %ebx, 16(%esi)
    call *(%esi)
    mov %eax, 12(%esi)
    mov 8(%esi), %ecx
    lea (%ebx,%ecx,4), %edx  # a stdcall callee removes its arguments
    mov %esp, %eax
    sub %edx, %eax
    mov %eax, 20(%esi)
    lea -12(%ebp), %esp
    pop %edi
    pop %esi
    pop %ebx
    pop %ebp
    ret
)");

namespace driver {

void PutMisalignedCall(const MisalignedCall &call) {
  constexpr uint32_t kStackAlignment = 16;
  PutInt("call_esp_mod16", call.esp_at_call % kStackAlignment);
  PutInt("stack_imbalance", call.stack_imbalance);
}

}  // namespace driver
