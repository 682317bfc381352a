/*
 * Tests parseCommandLine, usageText and versionText: defaults with no arguments, each option's
 * field, boolean spellings, stopping and repeats, error texts, and the usage layout. Tables of
 * cases each run one parse under the program name "d" or "prog", and failures print the arguments
 * given.
 */
#include "daemon/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrexa {
namespace {

// With no arguments, string options get their table defaults and everything else stays empty or
// false.
TEST(CommandLine, DefaultsWithoutOptions) {
  Result<CommandLine> r = parseCommandLine({}, "d");
  ASSERT_TRUE(r.ok()) << r.message();
  const Config& c = r->config;
  EXPECT_EQ(c.UDPAddr, "127.0.0.1:8135");
  EXPECT_EQ(c.BindAddr, "/var/run/ombrexa/ombrexad.sock");
  EXPECT_EQ(c.ProfilerAddr, kDefaultServer);
  EXPECT_EQ(c.ProfilerDaemonVersion, "1.5.19");
  EXPECT_EQ(c.Environment, "");
  EXPECT_EQ(c.PIDFile, "");
  EXPECT_EQ(c.Hostname, "");
  EXPECT_EQ(c.LogFile, "");
  EXPECT_EQ(c.KeyHashAlgorithm, "");
  EXPECT_FALSE(c.Debug || c.DryRun || c.DevMode || c.LogOutgoingPayloads || c.InsecureHTTPS ||
               c.DisableServerMetrics);
  EXPECT_FALSE(r->version);
  EXPECT_EQ(r->cpuProfile, "");
  EXPECT_EQ(r->memProfile, "");
  EXPECT_EQ(r->statusAddr, "");  // no status endpoint unless asked for
}

// Mixes the "-x=v", "-x v" and "--x" forms and sets every option once.
TEST(CommandLine, EveryOptionFillsItsField) {
  Result<CommandLine> r = parseCommandLine({"-udp=1.2.3.4:5", "-server",
                                            "http://s",       "--env",
                                            "prod",           "-address=:9",
                                            "-pidfile",       "/p",
                                            "-hostname",      "h",
                                            "-proxy",         "http://p",
                                            "-log",           "/l",
                                            "-server-cert",   "/c",
                                            "-debug",         "-dryrun",
                                            "-dev",           "-log-outgoing",
                                            "-insecure",      "-disable-server-metrics",
                                            "-cpuprofile",    "/cpu",
                                            "-memprofile",    "/mem",
                                            "-status",        "127.0.0.1:9135",
                                            "-version"},
                                           "d");
  ASSERT_TRUE(r.ok()) << r.message();
  const Config& c = r->config;
  EXPECT_EQ(c.UDPAddr, "1.2.3.4:5");
  EXPECT_EQ(c.ProfilerAddr, "http://s");
  EXPECT_EQ(c.Environment, "prod");
  EXPECT_EQ(c.BindAddr, ":9");
  EXPECT_EQ(c.PIDFile, "/p");
  EXPECT_EQ(c.Hostname, "h");
  EXPECT_EQ(c.Proxy, "http://p");
  EXPECT_EQ(c.LogFile, "/l");
  EXPECT_EQ(c.ServerCert, "/c");
  EXPECT_TRUE(c.Debug && c.DryRun && c.DevMode && c.LogOutgoingPayloads && c.InsecureHTTPS &&
              c.DisableServerMetrics);
  EXPECT_EQ(r->cpuProfile, "/cpu");
  EXPECT_EQ(r->statusAddr, "127.0.0.1:9135");
  EXPECT_EQ(r->memProfile, "/mem");
  EXPECT_TRUE(r->version);
}

// How boolean values, stops and repeats work, seen through `debug` and `env`.
TEST(CommandLine, BooleanValuesStopsAndRepeats) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
    std::string env;
  };
  // Each case gives the debug and environment values expected after the whole argument list is
  // parsed.
  const Case kCases[] = {
      {{"-debug"}, true, ""},
      {{"--debug"}, true, ""},
      {{"-debug=1"}, true, ""},
      {{"-debug=t"}, true, ""},
      {{"-debug=T"}, true, ""},
      {{"-debug=TRUE"}, true, ""},
      {{"-debug=True"}, true, ""},
      {{"-debug=true"}, true, ""},
      {{"-debug=0"}, false, ""},
      {{"-debug=f"}, false, ""},
      {{"-debug=F"}, false, ""},
      {{"-debug=FALSE"}, false, ""},
      {{"-debug=False"}, false, ""},
      {{"-debug=false"}, false, ""},
      // Last occurrence wins.
      {{"-debug", "-debug=false"}, false, ""},
      {{"-env=a", "--env", "b"}, false, "b"},
      // A boolean never takes the next argument: "false" is a non-option and stops.
      {{"-debug", "false", "-env=x"}, true, ""},
      // The first non-option stops parsing; so do "-" and "--".
      {{"stop", "-debug"}, false, ""},
      {{"-", "-debug"}, false, ""},
      {{"--", "-debug"}, false, ""},
      {{"-env=x", "--", "-debug"}, false, "x"},
      // A string option takes the next argument whatever it looks like.
      {{"-env", "-debug"}, false, "-debug"},
      {{"-env="}, false, ""},
      {{"-env=a=b"}, false, "a=b"},
  };
  for (const Case& c : kCases) {
    Result<CommandLine> r = parseCommandLine(c.args, "d");
    ASSERT_TRUE(r.ok()) << testing::PrintToString(c.args) << ": " << r.message();
    EXPECT_EQ(r->config.Debug, c.debug) << testing::PrintToString(c.args);
    EXPECT_EQ(r->config.Environment, c.env) << testing::PrintToString(c.args);
  }
}

TEST(CommandLine, BadCommandLinesGiveTheProblemThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;  // first line of the text; "" for help
  };
  // "--nope=1" is reported with one dash and without its value. An empty "=" value is not a truth
  // word. After a valid option, "-h" still gives help.
  const Case kCases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"-env"}, "flag needs an argument: -env"},
      {{"---env=x"}, "bad flag syntax: ---env=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-debug", "-h"}, ""},
  };
  for (const Case& c : kCases) {
    Result<CommandLine> r = parseCommandLine(c.args, "prog");
    ASSERT_FALSE(r.ok()) << testing::PrintToString(c.args);
    // A help request produces the listing alone. Every other error puts the problem line first.
    std::string expected =
        c.problem.empty() ? usageText("prog") : c.problem + "\n" + usageText("prog");
    EXPECT_EQ(r.message(), expected) << testing::PrintToString(c.args);
  }
}

TEST(CommandLine, UsageListsOptionsAlphabeticallyWithTypeHelpAndDefault) {
  std::string u = usageText("prog");
  EXPECT_EQ(u.rfind("Usage of prog:\n", 0), 0u);
  // The order is a plain byte comparison, so "log" precedes "log-outgoing" and "server" precedes
  // "server-cert".
  const char* kOrder[] = {
      "address",      "cpuprofile", "debug",    "dev",      "disable-server-metrics",
      "dryrun",       "env",        "hostname", "insecure", "log",
      "log-outgoing", "memprofile", "pidfile",  "proxy",    "server",
      "server-cert",  "status",     "udp",      "version"};
  size_t pos = 0;
  for (const char* name : kOrder) {
    // "log" is matched with its trailing space, so the search cannot land on the "-log-outgoing"
    // entry.
    size_t at = u.find(std::string("\n  -") + name + (std::string(name) == "log" ? " " : ""), pos);
    ASSERT_NE(at, std::string::npos) << name;
    // The next search starts just after this entry, so the names must appear in this order.
    pos = at + 1;
  }
  EXPECT_NE(u.find("  -address string\n    \tSocket or TCP/IP Address to listen to for "
                   "traces/errors. (default \"/var/run/ombrexa/ombrexad.sock\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -udp string\n    \tUDP service address (default \"127.0.0.1:8135\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -debug\n    \tDebug mode\n"), std::string::npos);
  EXPECT_NE(u.find("  -env string\n    \tEnvironment this Server is in\n"), std::string::npos);
  // The endpoint's option, in its alphabetical place, without a default.
  EXPECT_NE(u.find("  -status string\n    \tLoopback host:port or Unix socket path to serve "
                   "/healthz and /metrics on (off when empty)\n  -udp string\n"),
            std::string::npos);
  // Neither an empty string default nor a boolean default is ever printed.
  EXPECT_EQ(u.find("(default \"\")"), std::string::npos);
  EXPECT_EQ(u.find("(default false)"), std::string::npos);
}

TEST(CommandLine, VersionText) {
  EXPECT_EQ(versionText(false), "1.5.19\n");
  std::string withDebug = versionText(true);
  ASSERT_EQ(withDebug.rfind("1.5.19\n", 0), 0u);
  // Skips the seven characters of "1.5.19\n".
  std::string second = withDebug.substr(7);
  EXPECT_FALSE(second.empty());
  EXPECT_EQ(second.back(), '\n');
  // The remainder has exactly one newline, at its end, so the toolchain takes a single line.
  EXPECT_EQ(second.find('\n'), second.size() - 1);
}

}  // namespace
}  // namespace ombrexa
