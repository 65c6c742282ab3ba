// The blocking download call: probe, parts directory, workers, monitor,
// join, merge.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

constexpr std::int32_t DefaultWorkers = 4;
constexpr std::int32_t MaxAttempts = 20;

std::int32_t InitialWorkers(std::int32_t threads);
std::int32_t ClampAttempts(std::int32_t attempts);
// Creates the parts directory and every missing parent; an existing
// directory is used as it is.
bool CreatePartsDir(const std::wstring& partsDir);

}  // namespace ostrel
