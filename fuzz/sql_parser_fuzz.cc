// SQL text from a span's "sql" annotation: scanned to the end, parsed under
// each combination of the parser's options, and reduced to its leading
// keywords.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "sql/parser.h"
#include "sql/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrexa;
  fuzz::setUpOnce();
  // An owned copy: the parser only views its text.
  const std::string text(fuzz::asText(data, size));

  // Every token but the final EOF_ consumes at least one byte, so after
  // size + 1 calls the scanner must be at the end.
  sql::Scanner scanner(text);
  for (size_t i = 0; i <= text.size(); i++) (void)scanner.Scan();
  const sql::ScannedToken last = scanner.Scan();
  if (last.tok != sql::Token::EOF_ || !last.lit.empty()) std::abort();

  for (int options = 0; options < 4; options++) {
    sql::Parser p(text);
    p.StopOnTable = (options & 1) != 0;
    p.AvoidSkips = (options & 2) != 0;
    const sql::ParseResult r = p.Parse();
    if (r.ok() != r.statement.has_value()) std::abort();
  }

  sql::Parser k("");
  (void)k.ExtractKeywords(text);
  return 0;
}
