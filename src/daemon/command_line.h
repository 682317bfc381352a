// The daemon's command line: option table, parser and usage text. Pure functions
// with no shared state; the entry calls them once on its thread before anything
// else starts. The parse result owns its copies of every value.
#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "core/status.h"

namespace ombrexa {

// Default of the `server` option: the backend's ingestion endpoint.
inline constexpr const char* kDefaultServer = "https://ingest.ombrexa.com";
inline constexpr const char* kDefaultUDPAddr = "127.0.0.1:8135";
inline constexpr const char* kDefaultBindAddr = "/var/run/ombrexa/ombrexad.sock";

// Everything the command line sets: the settings record plus the options the
// entry reads itself.
struct CommandLine {
  Config config;           // ProfilerDaemonVersion is kDaemonVersion
  std::string cpuProfile;  // `cpuprofile`; "" = no CPU profile
  std::string memProfile;  // `memprofile`; "" = no heap snapshot
  bool version = false;    // `version`
  // `status`: where to serve /healthz and /metrics (loopback "host:port" or a
  // Unix socket path); "" = no status endpoint.
  std::string statusAddr;
};

// Parses `args` (without the program name). One or two dashes introduce an
// option; string options take "-x=v" or "-x v"; boolean options take "-x" or
// "-x=<truth word>" (1 t T true TRUE True / 0 f F false FALSE False) and never
// the next argument. Parsing stops at the first non-option argument or after
// "--"; the rest is ignored. The last occurrence of an option wins.
//
// Fails for an undefined option, a missing or malformed value, or -h/-help:
// the error text is what goes to standard error before the process ends with
// exit status 2, i.e. the problem (if any) on its own line followed by the
// usage listing (usageText(program)).
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args,
                                     const std::string& program);

// "Usage of <program>:" and one entry per option in alphabetical order, in the
// layout of Go's flag.PrintDefaults:
//   "  -address string\n    \tSocket or ... (default \"/var/run/...\")\n"
//   "  -debug\n    \tDebug mode\n"
std::string usageText(const std::string& program);

// What `version` prints on standard output: "1.5.19\n", plus a line naming the
// toolchain that built the daemon when `debug` is set.
std::string versionText(bool debug);

}  // namespace ombrexa
