// The blocking download call: probe, parts directory, workers, monitor,
// join, merge.
#pragma once

#include <cstdint>
#include <string>

#include "ostrel.h"

namespace ostrel {

constexpr std::int32_t DefaultWorkers = 4;
constexpr std::int32_t MaxAttempts = 20;

// DownloadFileW without its first steps: a cancellation requested before
// the call stands, and outputPath is a full path made by FullOutputPath
// already (empty when it could not be made: ResultFileError before the
// probe). The background job runs this, because StartDownloadW has cleared
// the flag already and a host may cancel the job at once.
std::int32_t RunDownload(const wchar_t* url, const wchar_t* outputPath,
                         std::int32_t threads, std::int32_t attempts,
                         ProgressCallback callback, void* context);

std::int32_t InitialWorkers(std::int32_t threads);
std::int32_t ClampAttempts(std::int32_t attempts);
// Creates the parts directory and every missing parent; an existing
// directory is used as it is.
bool CreatePartsDir(const std::wstring& partsDir);

}  // namespace ostrel
