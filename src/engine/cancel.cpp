/*
 * Defines the process-wide cancel flag, initially clear, and the export that sets it.
 */
#include "engine/cancel.h"

#include "ostrel.h"

namespace ostrel {

std::atomic<std::uint8_t> CancelFlag{0};

}  // namespace ostrel

OSTREL_API void OSTREL_CALL CancelDownload() { ostrel::RequestCancel(); }
