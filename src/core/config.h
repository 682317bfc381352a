// The daemon's settings, parsed once from the command line, and the daemon-wide
// copy `conf`. `conf` is written only during start-up (before any task exists),
// except KeyHashAlgorithm, which the monitor loop alone rewrites and reads later.
#pragma once

#include <string>

namespace ombrexa {

inline constexpr const char* kDaemonVersion = "1.5.19";

struct Config {
  std::string UDPAddr;
  std::string ProfilerAddr;
  std::string Environment;
  std::string BindAddr;
  std::string PIDFile;
  std::string Hostname;
  std::string Proxy;
  std::string ProfilerDaemonVersion;
  std::string LogFile;
  std::string KeyHashAlgorithm;
  std::string ServerCert;
  bool Debug = false;
  bool DryRun = false;
  bool DevMode = false;
  bool LogOutgoingPayloads = false;
  bool InsecureHTTPS = false;
  bool DisableServerMetrics = false;
};

// The daemon-wide settings. Tests may assign to it before starting components.
extern Config conf;

}  // namespace ombrexa
