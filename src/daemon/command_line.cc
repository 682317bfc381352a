/*
 * Parses the daemon's arguments following the rules of Go's flag package. One table, kOptions,
 * gives each option's name, kind, default and help. defaults() copies the string defaults into a
 * fresh CommandLine; parseCommandLine walks the arguments and writes each value through
 * stringTarget or boolTarget; usageText prints the table sorted by name. Every string name in the
 * table needs a field in stringTarget and every boolean name one in boolTarget, because their
 * results are dereferenced directly.
 */
#include "daemon/command_line.h"

#include <algorithm>
#include <cstddef>
#include <functional>

#include "core/log.h"

namespace ombrexa {
namespace {

enum class Kind { kString, kBool };

struct Option {
  const char* name;
  Kind kind;
  const char* defaultValue;  // "" or "false" print no default
  const char* help;
};

// In definition order; the usage listing sorts them by name.
constexpr Option kOptions[] = {
    {"udp", Kind::kString, kDefaultUDPAddr, "UDP service address"},
    {"server", Kind::kString, kDefaultServer, "Profiler server url"},
    {"env", Kind::kString, "", "Environment this Server is in"},
    {"address", Kind::kString, kDefaultBindAddr,
     "Socket or TCP/IP Address to listen to for traces/errors."},
    {"pidfile", Kind::kString, "", "PID File to check for running sibling process."},
    {"hostname", Kind::kString, "", "Hostname to use when transfering to Profiler UI"},
    {"proxy", Kind::kString, "", "Proxy to use when sending data to Profiler."},
    {"log", Kind::kString, "", "Logfile to send output to"},
    {"server-cert", Kind::kString, "", "X509 Certificate file belonging to server"},
    {"debug", Kind::kBool, "false", "Debug mode"},
    {"dryrun", Kind::kBool, "false", "Dry run mode not sending the data"},
    {"dev", Kind::kBool, "false",
     "Log development information. Warning: Can contain privacy related data!"},
    {"log-outgoing", Kind::kBool, "false",
     "Can be used to check what data is sent to Ombrexa if you want to control the privacy "
     "settings."},
    {"insecure", Kind::kBool, "false", "Allow to use insecure HTTPs (no peer verification)"},
    {"disable-server-metrics", Kind::kBool, "false", "Disable server metrics collection"},
    {"cpuprofile", Kind::kString, "", "write cpu profile to file"},
    {"memprofile", Kind::kString, "", "write memory profile to file"},
    {"version", Kind::kBool, "false", "Show the current version of the Profiler and quit."},
    // Opt-in operator endpoint; off unless given.
    {"status", Kind::kString, "",
     "Loopback host:port or Unix socket path to serve /healthz and /metrics on (off when "
     "empty)"},
};

// A linear scan of the small table. nullptr for an unknown name, which the parser turns into help
// or a usage error.
const Option* findOption(std::string_view name) {
  for (const Option& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// Where each option's value goes.
std::string* stringTarget(CommandLine& cl, std::string_view name) {
  // Gives nullptr for any name without a string field, boolean names included. It is only called
  // with names whose kind is kString.
  Config& c = cl.config;
  if (name == "udp") return &c.UDPAddr;
  if (name == "server") return &c.ProfilerAddr;
  if (name == "env") return &c.Environment;
  if (name == "address") return &c.BindAddr;
  if (name == "pidfile") return &c.PIDFile;
  if (name == "hostname") return &c.Hostname;
  if (name == "proxy") return &c.Proxy;
  if (name == "log") return &c.LogFile;
  if (name == "server-cert") return &c.ServerCert;
  if (name == "cpuprofile") return &cl.cpuProfile;
  if (name == "memprofile") return &cl.memProfile;
  if (name == "status") return &cl.statusAddr;
  return nullptr;
}

// The boolean counterpart of stringTarget. It is only called with names whose kind is kBool.
bool* boolTarget(CommandLine& cl, std::string_view name) {
  Config& c = cl.config;
  if (name == "debug") return &c.Debug;
  if (name == "dryrun") return &c.DryRun;
  if (name == "dev") return &c.DevMode;
  if (name == "log-outgoing") return &c.LogOutgoingPayloads;
  if (name == "insecure") return &c.InsecureHTTPS;
  if (name == "disable-server-metrics") return &c.DisableServerMetrics;
  if (name == "version") return &cl.version;
  return nullptr;
}

// The truth words of a boolean option's "=value".
bool parseBool(std::string_view s, bool& out) {
  // Exactly these six spellings per value are accepted, so "yes" or an empty value fails.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto w : kTrue) {
    // The comma expression stores the value, then reports success.
    if (s == w) return out = true, true;
  }
  for (auto w : kFalse) {
    if (s == w) return out = false, true;
  }
  // On failure `out` is left as it was.
  return false;
}

// Only string options are filled from the table. Boolean fields keep the member defaults of Config
// and CommandLine, so their "false" strings are never parsed.
CommandLine defaults() {
  CommandLine cl;
  cl.config.ProfilerDaemonVersion = kDaemonVersion;
  for (const Option& o : kOptions) {
    if (o.kind == Kind::kString) *stringTarget(cl, o.name) = o.defaultValue;
  }
  return cl;
}

// An empty problem (a help request) gives the usage listing alone. Otherwise the problem is put on
// its own line before the listing.
Status usageError(const std::string& problem, const std::string& program) {
  std::string text;
  if (!problem.empty()) text = problem + "\n";
  return Status::Error(text + usageText(program));
}

}  // namespace

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args,
                                     const std::string& program) {
  CommandLine cl = defaults();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument shorter than two characters or not starting with '-' ends parsing, so "-" and
    // "stop" both stop it. Everything after is ignored.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ("-" included)
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      // A bare "--" is consumed and ends the options.
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    // After the dashes, a third dash or an '=' with no name before it is refused, for example
    // "---env=x" and "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return usageError("bad flag syntax: " + arg, program);
    }
    std::string_view name = body;
    bool hasValue = false;
    std::string_view value;
    // The split is at the first '=': "-env=a=b" gives value "a=b", and "-env=" gives an empty
    // value that still counts as given.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const Option* opt = findOption(name);
    if (opt == nullptr) {
      // h and help are not in the table. They are checked only after the lookup fails and give the
      // listing with no problem line.
      if (name == "h" || name == "help") return usageError("", program);
      return usageError("flag provided but not defined: -" + std::string(name), program);
    }
    // A boolean never takes the next argument. "-debug" alone sets true; "-debug=v" needs a truth
    // word.
    if (opt->kind == Kind::kBool) {
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return usageError("invalid boolean value " + quoteString(value) + " for -" +
                              std::string(name) + ": parse error",
                          program);
      }
      *boolTarget(cl, name) = v;
      continue;
    }
    // A string option without '=' takes the next argument whatever it looks like: "-env -debug"
    // sets the environment to "-debug". At the end of the arguments it is an error.
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        return usageError("flag needs an argument: -" + std::string(name), program);
      }
      value = args[++i];
    }
    *stringTarget(cl, name) = std::string(value);
  }
  // A repeated option overwrites its field, so the last occurrence wins.
  return cl;
}

// The entries are sorted by name through pointers into the table. Boolean options get no " string"
// type word.
std::string usageText(const std::string& program) {
  std::vector<const Option*> sorted;
  for (const Option& o : kOptions) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  std::string out = "Usage of " + program + ":\n";
  for (const Option* o : sorted) {
    out += "  -";
    out += o->name;
    if (o->kind == Kind::kString) out += " string";
    out += "\n    \t";
    out += o->help;
    // Only string options with a non-empty default show one. Booleans never do, although their
    // table default is "false".
    if (o->kind == Kind::kString && *o->defaultValue != '\0') {
      out += " (default " + quoteString(o->defaultValue) + ")";
    }
    out += "\n";
  }
  return out;
}

// The toolchain line comes from the compiler's predefined macros, chosen when the daemon is built.
std::string versionText(bool debug) {
  std::string out = std::string(kDaemonVersion) + "\n";
  if (debug) {
#if defined(__clang__)
    out += "clang " __clang_version__ "\n";
#elif defined(__GNUC__)
    out += "g++ " __VERSION__ "\n";
#else
    out += "unknown toolchain\n";
#endif
  }
  return out;
}

}  // namespace ombrexa
