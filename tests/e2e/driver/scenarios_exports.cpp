// Scenarios: the export table, by name, by ordinal and as the image holds it.
#include <windows.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "scenarios.h"

namespace driver {
namespace {

struct ExportInfo {
  const char *name;
  WORD ordinal;
};

// The ordinals run from 1 to 7 without a gap, and the loop over 0 and 8 in ScenarioExports probes
// the numbers on either side. Adding an export as ordinal 8 means moving that probe too.
constexpr std::array<ExportInfo, 7> kExports = {{{"CancelDownload", 1},
                                                 {"DownloadFileW", 2},
                                                 {"FinishDownload", 3},
                                                 {"GetDownloadProgress", 4},
                                                 {"GetDownloadStatus", 5},
                                                 {"GetRemoteFileSizeW", 6},
                                                 {"StartDownloadW", 7}}};

std::string Hex(const void *address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08" PRIxPTR,
                reinterpret_cast<uintptr_t>(address));
  return text;
}

// A module handle is the address the image is mapped at, so the headers are reached by plain
// offsets from it. The returned reference points into the image and holds only while the module
// stays loaded.
const IMAGE_DATA_DIRECTORY &ExportRange(HMODULE module) {
  auto *base = reinterpret_cast<const unsigned char *>(module);
  auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  return nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
}

// The export table as the loaded image holds it: module name, ordinal base,
// every named export with its ordinal, and forwarders (RVA inside the table).
void PutExportTable(HMODULE module) {
  const IMAGE_DATA_DIRECTORY &range = ExportRange(module);
  // Without this return, an RVA of 0 would have the DOS header at the image base read as an export
  // directory.
  if (range.VirtualAddress == 0) return Put("table", "none");
  auto *base = reinterpret_cast<const unsigned char *>(module);
  auto *dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(
      base + range.VirtualAddress);
  auto *functions =
      reinterpret_cast<const DWORD *>(base + dir->AddressOfFunctions);
  auto *names = reinterpret_cast<const DWORD *>(base + dir->AddressOfNames);
  auto *ordinals =
      reinterpret_cast<const WORD *>(base + dir->AddressOfNameOrdinals);
  Put("table_dll_name", reinterpret_cast<const char *>(base + dir->Name));
  PutU64("table_ordinal_base", dir->Base);
  PutU64("table_functions", dir->NumberOfFunctions);
  PutU64("table_names", dir->NumberOfNames);
  for (DWORD i = 0; i < dir->NumberOfNames; ++i) {
    // The value in the ordinal array is an index into functions, not yet a public ordinal; Base is
    // added for printing. With Base 1, index 6 is the function exported as ordinal 7.
    DWORD rva = functions[ordinals[i]];
    // The end is exclusive: with a table at 0x5000 of size 0x200, RVA 0x51F0 is forwarded and
    // 0x5200 is local.
    bool forwarded =
        rva >= range.VirtualAddress && rva < range.VirtualAddress + range.Size;
    std::printf("table_export %lu %s %s\n", dir->Base + ordinals[i],
                reinterpret_cast<const char *>(base + names[i]),
                forwarded ? "forwarded" : "local");
  }
}

}  // namespace

// A missing or mismatched export is printed but does not change the exit code, so the verdict has
// to be read from the output.
int ScenarioExports(Library &lib, const Args &) {
  for (const ExportInfo &e : kExports) {
    FARPROC by_name = GetProcAddress(lib.module, e.name);
    FARPROC by_ordinal =
        GetProcAddress(lib.module, MAKEINTRESOURCEA(e.ordinal));
    const char *verdict = by_name == nullptr || by_ordinal == nullptr
                              ? "missing"
                          : by_name == by_ordinal ? "match"
                                                  : "mismatch";
    std::printf("export %s %u %s\n", e.name, e.ordinal, verdict);
    std::printf("address %s %s %s\n", e.name,
                Hex(reinterpret_cast<void *>(by_name)).c_str(),
                Hex(reinterpret_cast<void *>(by_ordinal)).c_str());
  }
  for (int ordinal : {0, 8}) {
    bool found =
        GetProcAddress(lib.module, MAKEINTRESOURCEA(ordinal)) != nullptr;
    std::printf("ordinal %d %s\n", ordinal, found ? "present" : "missing");
  }
  PutExportTable(lib.module);
  return 0;
}

}  // namespace driver
