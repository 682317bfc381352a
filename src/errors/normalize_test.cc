/*
 * Tests processError end to end on Error records built in memory, and fingerprintOf directly. Real
 * files in a temporary directory feed the source excerpts. Expected excerpts come from
 * getErrorTraceCode itself, so the tests check which frames get an excerpt, not how an excerpt is
 * laid out.
 */
#include "errors/normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "errors/source_excerpt.h"

namespace ombrexa {
namespace {

ErrorTraceLine frame(std::string function, std::string file = "", int64_t line = 0,
                     std::string code = "") {
  ErrorTraceLine f;
  f.Function = std::move(function);
  f.File = std::move(file);
  f.Line = line;
  f.Code = std::move(code);
  return f;
}

// Fields compared one by one so a failure names the frame and field.
void expectFrames(const std::optional<std::vector<ErrorTraceLine>>& got,
                  const std::vector<ErrorTraceLine>& want, const std::string& name) {
  // An empty expectation means Trace must be absent, not an empty vector, because
  // parseTraceWithBudget resets Trace when no frame parses.
  if (want.empty()) {
    EXPECT_FALSE(got.has_value()) << name;
    return;
  }
  ASSERT_TRUE(got.has_value()) << name;
  ASSERT_EQ(got->size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*got)[i].Function, want[i].Function) << name << " frame " << i;
    EXPECT_EQ((*got)[i].File, want[i].File) << name << " frame " << i;
    EXPECT_EQ((*got)[i].Line, want[i].Line) << name << " frame " << i;
    EXPECT_EQ((*got)[i].Code, want[i].Code) << name << " frame " << i;
    // Parsed and inserted frames never set Arguments, whether or not argument text was cut from
    // the function.
    EXPECT_FALSE((*got)[i].Arguments.has_value()) << name << " frame " << i;
  }
}

TEST(FingerprintOf, IsPrefixedLowercaseMd5) {
  // RFC 1321 test suite values.
  EXPECT_EQ(fingerprintOf(""), "1_d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(fingerprintOf("abc"), "1_900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(fingerprintOf("message digest"), "1_f96b697d7cb7938d525a2f31aaf161d0");
  // These two inputs are the fixed ones computeFingerprint uses for memory exhaustion and
  // time-outs, so all such errors share these fingerprints.
  EXPECT_EQ(fingerprintOf("php:memory"), "1_41dea0a39abbbbdab0036effa232235d");
  EXPECT_EQ(fingerprintOf("php:timeout"), "1_78f92040cd73cb43b26c17cee5eaa4e0");
}

// No trace text is given, so only the source steps act: fill from file and line or "Unknown", then
// rewrite an eval'd source to file:line.
TEST(ProcessError, FillsSource) {
  struct Case {
    const char* name;
    std::string source, file;
    int64_t line;
    std::string want;
  };
  // The greedy (.+) of the eval pattern reaches the last "(digits)", so "(1)" stays in the file
  // name. The rewrite needs both the marker and a match; otherwise Source stays as given.
  const std::vector<Case> cases = {
      {"file and line", "", "/app/a.php", 9, "/app/a.php:9"},
      {"neither source nor file", "", "", 9, "Unknown"},
      {"source kept", "/app/b.php:3", "/app/a.php", 9, "/app/b.php:3"},
      {"eval'd code", "/app/a.php(12) : eval()'d code:1", "", 0, "/app/a.php:12"},
      {"eval'd code takes the last number", "/app/x(1)y.php(7) : eval()'d code:1", "", 0,
       "/app/x(1)y.php:7"},
      {"eval marker without a number", "somewhere : eval()'d code:1", "", 0,
       "somewhere : eval()'d code:1"},
      {"number without the eval marker", "/app/a.php(12)", "", 0, "/app/a.php(12)"},
  };
  for (const Case& c : cases) {
    Error e;
    e.Error.Source = c.source;
    e.Error.File = c.file;
    e.Error.Line = c.line;
    processError(e, false);
    EXPECT_EQ(e.Error.Source, c.want) << c.name;
  }
}

// A PHP file on disk for the excerpts, and stack-trace texts naming it.
class ProcessErrorTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string content;
    for (int i = 1; i <= 20; ++i) content += "$v" + std::to_string(i) + " = 'x';\n";
    file_ = dir_.write("index.php", content);
  }
  // Uses 5 context lines and the default scan limits, so matching processError's excerpts relies
  // on kErrorCodeContextLines giving the same text.
  std::string excerpt(int64_t line) { return getErrorTraceCode(file_, line, 5); }

  TempDir dir_;
  std::string file_;
};

TEST_F(ProcessErrorTrace, MessageStackTraceIsCutAndParsed) {
  for (int64_t ownLine : {3, 4}) {
    for (bool code : {false, true}) {
      Error e;
      // The frames follow "Stack trace:". The line feed before the marker is dropped with it,
      // leaving "boom", and "#1 {main}" is skipped by parseFrame.
      e.Error.Message = "boom\nStack trace:\n#0 " + file_ + "(3): f()\n#1 {main}";
      e.Error.File = file_;
      e.Error.Line = ownLine;
      e.Error.Type = "RuntimeException";
      processError(e, code);
      std::string name = "own line " + std::to_string(ownLine) + (code ? " with code" : "");
      EXPECT_EQ(e.Error.Message, "boom") << name;
      std::vector<ErrorTraceLine> want;
      // The error's own location comes first unless the top frame is it; its
      // excerpt is read whatever the application says.
      if (ownLine != 3) want.push_back(frame("...", file_, ownLine, excerpt(ownLine)));
      // "f" has no "()" because frames taken from the message lose their argument text.
      want.push_back(frame("f", file_, 3, code ? excerpt(3) : ""));
      expectFrames(e.Error.Trace, want, name);
      EXPECT_TRUE(e.Error.stringTrace.empty()) << name;
      // The input is the type, then each function up to its "(", so the inserted "..." frame adds
      // "..." to it.
      std::string input = "RuntimeException" + std::string(ownLine != 3 ? "..." : "") + "f";
      EXPECT_EQ(e.Error.Fingerprint, fingerprintOf(input)) << name;
    }
  }
  // Without this check, an excerpt that came out always empty would let the code-enabled
  // expectations pass trivially.
  EXPECT_NE(excerpt(3), "");
}

TEST_F(ProcessErrorTrace, ParsesFramesFromText) {
  struct Case {
    const char* name;
    bool fromMessage;  // else from the trace annotation text
    std::string text;
    std::vector<ErrorTraceLine> want;
  };
  const std::string f = file_;
  // Text is trimmed before the '#' check. After the first blank, the line splits on ": " and only
  // 2 or 3 parts are accepted. The function is the last part and the location the first, so "g('a:
  // b')" yields "b')" and four parts drop the frame. A location that is not exactly file(line)
  // after trimming leaves the frame without file or line, and a trailing \r is trimmed.
  const std::vector<Case> cases = {
      {"annotation keeps arguments",
       false,
       "#0 " + f + "(42): Foo->bar('a', 1)\n#1 {main}",
       {frame("Foo->bar('a', 1)", f, 42)}},
      {"message drops arguments",
       true,
       "#0 " + f + "(42): Foo->bar('a', 1)\n#1 {main}",
       {frame("Foo->bar", f, 42)}},
      {"internal function, annotation",
       false,
       "#0 [internal function]: array_map(Object(Closure))",
       {frame("array_map(Object(Closure))")}},
      {"internal function, message",
       true,
       "#0 [internal function]: array_map(Object(Closure))",
       {frame("array_map")}},
      {"three parts take the third", false, "#0 " + f + "(5): g('a: b')", {frame("b')", f, 5)}},
      {"four parts skip the line",
       false,
       "#0 " + f + "(5): g('a: b: c')\n#1 " + f + "(6): h()",
       {frame("h()", f, 6)}},
      {"no blank skips the line", false, "#0x\n#1 " + f + "(6): h()", {frame("h()", f, 6)}},
      {"not starting with # skips",
       false,
       "junk " + f + "(6): h()\n  #1 " + f + "(7): k()  ",
       {frame("k()", f, 7)}},
      {"file name trimmed", false, "#0  " + f + " (8): h()", {frame("h()", f, 8)}},
      {"location with trailing text", false, "#0 " + f + "(8)x: h()", {frame("h()")}},
      {"only main", false, "#0 {main}", {}},
      {"garbage", false, "no frames here", {}},
      {"windows line ends",
       false,
       "#0 " + f + "(2): a()\r\n#1 " + f + "(3): b()\r\n",
       {frame("a()", f, 2), frame("b()", f, 3)}},
      {"non-breaking spaces trimmed",
       false,
       "\xC2\xA0#0 " + f + "(2): a()\xE3\x80\x80",
       {frame("a()", f, 2)}},
  };
  for (const Case& c : cases) {
    Error e;
    // The message path runs the text through framePattern and cuts arguments; the stringTrace path
    // parses the text as given and keeps them.
    if (c.fromMessage) {
      e.Error.Message = "m\nStack trace:\n" + c.text;
    } else {
      e.Error.stringTrace = c.text;
    }
    processError(e, false);
    expectFrames(e.Error.Trace, c.want, c.name);
    // stringTrace ends empty on both paths, even when no frame parsed.
    EXPECT_TRUE(e.Error.stringTrace.empty()) << c.name;
  }
}

TEST_F(ProcessErrorTrace, FramesGetCodeOnlyWhenEnabled) {
  for (bool code : {false, true}) {
    Error e;
    e.Error.stringTrace = "#0 " + file_ + "(10): a()\n#1 " + file_ + "(99): b()";
    // Error.File is empty, so no own frame is inserted and the trace holds exactly these two
    // frames.
    processError(e, code);
    // Line 99 lies past the end of the 20-line file: no excerpt there.
    expectFrames(e.Error.Trace,
                 {frame("a()", file_, 10, code ? excerpt(10) : ""), frame("b()", file_, 99)},
                 code ? "enabled" : "disabled");
  }
}

TEST(ProcessError, ExcerptsShareOneScanBudget) {
  TempDir dir;
  // About 3 MB: each excerpt near its end scans the whole file, so five fit in
  // the budget of one error and the sixth does not.
  constexpr int kLines = 3000;
  std::string content;
  for (int i = 0; i < kLines; ++i) content += std::string(1023, 'x') + "\n";
  ASSERT_LT(5 * content.size(), kMaxErrorSourceScanBytes);
  ASSERT_GT(6 * content.size(), kMaxErrorSourceScanBytes);
  std::string file = dir.write("big.php", content);

  Error e;
  // With no Error.File, no own frame is added, so the trace holds exactly seven frames near the
  // file's end, and the first five excerpts use up the shared budget.
  for (int i = 0; i < 7; ++i) {
    e.Error.stringTrace += "#" + std::to_string(i) + " " + file + "(" +
                           std::to_string(kLines - 10) + "): f" + std::to_string(i) + "()\n";
  }
  processError(e, true);
  ASSERT_TRUE(e.Error.Trace.has_value());
  ASSERT_EQ(e.Error.Trace->size(), 7u);
  const std::string want = getErrorTraceCode(file, kLines - 10, 5);
  ASSERT_NE(want, "");
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ((*e.Error.Trace)[i].Code, i < 5 ? want : "") << "frame " << i;
  }
}

TEST(ProcessError, MessageCutting) {
  struct Case {
    const char* name;
    std::string message, want;
    bool framesParsed;
  };
  // The cut happens at the first marker whether or not frames follow. resize(p - 1) drops the one
  // byte before the marker (the space in "abc Stack trace:"), and nothing when the marker is at
  // position 0.
  const std::vector<Case> cases = {
      {"marker at the start", "Stack trace:\n#0 /a.php(1): f()", "", true},
      {"byte before the marker goes", "abc Stack trace:\n#0 /a.php(1): f()", "abc", true},
      {"cut even without frames", "oops\nStack trace:\nnothing", "oops", false},
      {"first marker counts", "x\nStack trace:\n#0 /a.php(1): f() Stack trace: #1 y", "x", true},
      {"no marker", "plain message", "plain message", false},
  };
  for (const Case& c : cases) {
    Error e;
    e.Error.Message = c.message;
    // The received trace is replaced only when the message yields frames; otherwise it survives,
    // as framesParsed checks.
    std::vector<ErrorTraceLine> received = {frame("kept")};
    e.Error.Trace = received;
    processError(e, false);
    EXPECT_EQ(e.Error.Message, c.want) << c.name;
    ASSERT_TRUE(e.Error.Trace.has_value()) << c.name;
    EXPECT_EQ(e.Error.Trace->front().Function, c.framesParsed ? "f" : "kept") << c.name;
  }
}

TEST(ProcessError, FramesOfMessageAreSplitAtHashes) {
  Error e;
  // Frames may arrive on one line; each "#<n>" starts a frame and "#" ends one.
  e.Error.Message = "m\nStack trace:\n#0 /a.php(1): f() #1 /b.php(2): g() #2 {main}";
  processError(e, false);
  // "{main}" after "#2" is dropped, and each frame's trailing blank is trimmed before its function
  // is cut at "(".
  expectFrames(e.Error.Trace, {frame("f", "/a.php", 1), frame("g", "/b.php", 2)}, "one line");
}

TEST(ProcessError, OwnLocationFrame) {
  struct Case {
    const char* name;
    std::string file;
    int64_t line;
    std::string topFile;
    int64_t topLine;
    bool inserted;
  };
  // Insertion needs frames and a non-empty File. It is skipped when the top frame's File contains
  // File as a substring and the lines match, so "a.php" matches "/app/a.php".
  const std::vector<Case> cases = {
      {"top frame is the location", "/app/a.php", 3, "/app/a.php", 3, false},
      {"top frame file contains the file", "a.php", 3, "/app/a.php", 3, false},
      {"other line", "/app/a.php", 4, "/app/a.php", 3, true},
      {"other file", "/app/b.php", 3, "/app/a.php", 3, true},
      {"no file", "", 3, "/app/a.php", 7, false},
  };
  for (const Case& c : cases) {
    Error e;
    e.Error.File = c.file;
    e.Error.Line = c.line;
    e.Error.Trace = std::vector<ErrorTraceLine>{frame("f()", c.topFile, c.topLine)};
    processError(e, true);
    ASSERT_TRUE(e.Error.Trace.has_value()) << c.name;
    EXPECT_EQ(e.Error.Trace->size(), c.inserted ? 2u : 1u) << c.name;
    if (c.inserted) {
      EXPECT_EQ(e.Error.Trace->front().Function, "...") << c.name;
      EXPECT_EQ(e.Error.Trace->front().File, c.file) << c.name;
      EXPECT_EQ(e.Error.Trace->front().Line, c.line) << c.name;
    }
  }

  // An error without frames gets none added.
  Error e;
  // With no frames there is no top frame to compare, and computeFingerprint returns early, so
  // Fingerprint stays empty.
  e.Error.File = "/app/a.php";
  e.Error.Line = 3;
  processError(e, true);
  EXPECT_FALSE(e.Error.Trace.has_value());
  EXPECT_EQ(e.Error.Fingerprint, "");
}

TEST(ProcessError, Fingerprints) {
  struct Case {
    const char* name;
    boost::json::value type;
    std::string message;
    std::vector<std::string> functions;  // frames as received
    std::string clientFingerprint;
    std::string want;
  };
  // Only a string type is digested, followed by each function cut at its first "(". The message
  // counts only through the memory and time-out markers, which replace the whole input. An empty
  // input yields no fingerprint, and a client fingerprint is never overwritten.
  const std::vector<Case> cases = {
      {"class and call path",
       "LogicException",
       "a",
       {"A->b(1)", "c"},
       "",
       fingerprintOf("LogicExceptionA->bc")},
      {"message does not count",
       "LogicException",
       "another text",
       {"A->b(1)", "c"},
       "",
       fingerprintOf("LogicExceptionA->bc")},
      {"numeric type adds nothing", 8, "x", {"f()"}, "", fingerprintOf("f")},
      {"empty functions add nothing", "E", "x", {"", "g"}, "", fingerprintOf("Eg")},
      {"nothing to digest", 8, "x", {"", "(x)"}, "", ""},
      {"memory",
       "E",
       "Allowed memory size of 128 bytes exhausted",
       {"f"},
       "",
       fingerprintOf("php:memory")},
      {"timeout", "E", "Request exceeded the timeout", {"f"}, "", fingerprintOf("php:timeout")},
      {"execution time",
       "E",
       "Maximum execution time of 30 seconds",
       {"f"},
       "",
       fingerprintOf("php:timeout")},
      {"client fingerprint kept", "E", "x", {"f"}, "mine", "mine"},
      {"client fingerprint kept without frames", "E", "x", {}, "mine", "mine"},
      {"no frames no fingerprint", "E", "Allowed memory size", {}, "", ""},
  };
  for (const Case& c : cases) {
    Error e;
    e.Error.Type = c.type;
    e.Error.Message = c.message;
    e.Error.Fingerprint = c.clientFingerprint;
    if (!c.functions.empty()) {
      e.Error.Trace.emplace();
      for (const std::string& f : c.functions) e.Error.Trace->push_back(frame(f));
    }
    // No File is set, so no frame is inserted and the digested functions are exactly the listed
    // ones.
    processError(e, false);
    EXPECT_EQ(e.Error.Fingerprint, c.want) << c.name;
  }
}

}  // namespace
}  // namespace ombrexa
