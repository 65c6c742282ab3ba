// Scenario driver for the end-to-end tests: runs one scenario against
// ostrel.dll and prints "key value" lines on stdout for the tests to parse.
//
//   ostrel_driver SCENARIO ARGS...      (ostrel_driver help lists them)
//
// The library is ostrel.dll next to this program, or the full path in
// OSTREL_DLL. Exit code 0 whenever the scenario ran, whatever the library
// returned; nonzero with a message on stderr when something unexpected
// happened (bad usage, library not loadable, a bounded wait ran out).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "driver_support.h"
#include "scenarios.h"

namespace driver {
namespace {

struct Scenario {
  const char *name;
  const char *usage;
  size_t min_args;
  size_t max_args;
  bool resolve;  // Needs every export by name before it runs.
  int (*run)(Library &, const Args &);
};

constexpr size_t kAny = 64;

const Scenario kScenarios[] = {
    {"exports", "", 0, 0, false, ScenarioExports},
    {"size", "URL", 1, 1, true, ScenarioSize},
    {"size-sentinel", "URL", 1, 1, true, ScenarioSizeSentinel},
    {"size-null-url", "", 0, 0, true, ScenarioSizeNullUrl},
    {"size-null-size", "URL", 1, 1, true, ScenarioSizeNullSize},
    {"get",
     "URL OUT threads attempts [--cancel-at-bytes N] [--callback-result V] "
     "[--cancel-after-ms T] [--timer-from-first-callback] "
     "[--callback-delay-ms D] [--no-callback] "
     "[--log-progress FILE] [--preset-cancel] [--misaligned-stack]",
     4, kAny, true, ScenarioGet},
    {"get-null", "URL|- OUT|-", 2, 2, true, ScenarioGetNull},
    {"two-gets",
     "URL1 OUT1 URL2 OUT2 threads attempts --cancel-first-at-bytes N", 8, 8,
     true, ScenarioTwoGets},
    {"flag-witness",
     "URL OUT ACTION... (cancel get-null start-null start-empty "
     "start-bad-scheme wait-job finish size status)",
     2, kAny, true, ScenarioFlagWitness},
    {"job",
     "URL OUT threads attempts [--cancel-after-ms T] [--finish-without-poll] "
     "[--misaligned-stack]",
     4, 8, true, ScenarioJob},
    {"job-start-busy", "URL OUT", 2, 2, true, ScenarioJobStartBusy},
    {"job-empty-args", "[URL OUT]", 0, 2, true, ScenarioJobEmptyArgs},
    {"job-overwrite-buffers", "URL OUT", 2, 2, true,
     ScenarioJobOverwriteBuffers},
    {"job-finish-concurrent", "URL OUT", 2, 2, true,
     ScenarioJobFinishConcurrent},
    {"job-hammer", "URL OUT seconds threads", 4, 4, true, ScenarioJobHammer},
    {"job-start-cancel", "URL OUT rounds", 3, 3, true, ScenarioJobStartCancel},
    {"job-and-get", "URL OUT", 2, 2, true, ScenarioJobAndGet},
    {"job-reload", "URL OUT", 2, 2, true, ScenarioJobReload},
    {"hold", "PATH seconds read|read-write", 3, 3, false, ScenarioHold},
    {"moved-cwd", "get|job URL OUT DIR threads", 5, 5, true, ScenarioMovedCwd},
    {"job-exit-without-finish", "URL OUT exitcode [--wait-end]", 3, 4, true,
     ScenarioJobExitWithoutFinish},
};

int Usage() {
  std::fprintf(stderr, "usage: ostrel_driver SCENARIO ARGS...\n");
  for (const Scenario &s : kScenarios)
    std::fprintf(stderr, "  %s %s\n", s.name, s.usage);
  return kExitUsage;
}

const Scenario *FindScenario(const std::wstring &name) {
  for (const Scenario &s : kScenarios) {
    std::wstring wide(s.name, s.name + std::strlen(s.name));
    if (wide == name) return &s;
  }
  return nullptr;
}

}  // namespace
}  // namespace driver

int wmain(int argc, wchar_t **argv) {
  // Plain "\n" line ends for the tests, and nothing lost if a scenario
  // crashes the process.
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) return driver::Usage();
  const driver::Scenario *scenario = driver::FindScenario(argv[1]);
  driver::Args args(argv + 2, argv + argc);
  if (scenario == nullptr || args.size() < scenario->min_args ||
      args.size() > scenario->max_args)
    return driver::Usage();
  driver::Library lib;
  if (!driver::OpenLibrary(&lib, scenario->resolve))
    return driver::kExitUnexpected;
  return scenario->run(lib, args);
}
