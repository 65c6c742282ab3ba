// The scenarios of the driver, one group per file; each runs against the
// loaded library with the arguments after the scenario's name and returns
// the driver's exit code.
#pragma once

#include "driver_support.h"

namespace driver {

// scenarios_exports.cpp
int ScenarioExports(Library &lib, const Args &args);

// scenarios_size.cpp
int ScenarioSize(Library &lib, const Args &args);
int ScenarioSizeSentinel(Library &lib, const Args &args);
int ScenarioSizeNullUrl(Library &lib, const Args &args);
int ScenarioSizeNullSize(Library &lib, const Args &args);

// scenarios_get.cpp
int ScenarioGet(Library &lib, const Args &args);
int ScenarioGetNull(Library &lib, const Args &args);
int ScenarioTwoGets(Library &lib, const Args &args);
int ScenarioFlagWitness(Library &lib, const Args &args);

// scenarios_job.cpp
int ScenarioJob(Library &lib, const Args &args);
int ScenarioJobStartBusy(Library &lib, const Args &args);
int ScenarioJobEmptyArgs(Library &lib, const Args &args);
int ScenarioJobOverwriteBuffers(Library &lib, const Args &args);
int ScenarioJobFinishConcurrent(Library &lib, const Args &args);
int ScenarioJobReload(Library &lib, const Args &args);
int ScenarioJobExitWithoutFinish(Library &lib, const Args &args);

// scenarios_host.cpp
int ScenarioJobStartCancel(Library &lib, const Args &args);
int ScenarioJobAndGet(Library &lib, const Args &args);
int ScenarioJobHammer(Library &lib, const Args &args);
int ScenarioMovedCwd(Library &lib, const Args &args);
int ScenarioHold(Library &lib, const Args &args);

}  // namespace driver
