/*
 * Appends Prometheus text to the writer's out_ buffer. family() writes the HELP and TYPE lines.
 * Each sample() overload turns its number into text and passes it to sampleText(), which writes
 * one "name{label="value"} value" line. Callers must write a family before its samples, because
 * nothing here enforces that order.
 */
#include "status/exposition.h"

#include <cmath>
#include <cstdio>

namespace ombrexa {
namespace {

// Backslash and line feed are always escaped, but a double quote is escaped only when quotes is
// set, which label values need and HELP text does not; in a label, a"b\c becomes a\"b\\c.
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void ExpositionWriter::family(std::string_view name, MetricType type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  // Help is escaped without quotes, so a double quote in help text is written as is.
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += type == MetricType::kCounter ? " counter\n" : " gauge\n";
}

void ExpositionWriter::sample(std::string_view name, uint64_t value, std::string_view labelName,
                              std::string_view labelValue) {
  sampleText(name, std::to_string(value), labelName, labelValue);
}

void ExpositionWriter::sample(std::string_view name, int64_t value, std::string_view labelName,
                              std::string_view labelValue) {
  sampleText(name, std::to_string(value), labelName, labelValue);
}

void ExpositionWriter::sample(std::string_view name, double value, std::string_view labelName,
                              std::string_view labelValue) {
  std::string text;
  // NaN and the infinities are spelled as the exposition format expects, not as printf would print
  // them.
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    // %.9g keeps at most nine significant digits: 2.5 prints as 2.5 and 1234567890123 as
    // 1.23456789e+12, well inside the 32-byte buffer.
    std::snprintf(buf, sizeof buf, "%.9g", value);
    text = buf;
  }
  sampleText(name, text, labelName, labelValue);
}

void ExpositionWriter::sampleText(std::string_view name, std::string_view value,
                                  std::string_view labelName, std::string_view labelValue) {
  out_ += name;
  // The label block is left out whenever labelName is empty, even if a labelValue was passed.
  if (!labelName.empty()) {
    out_ += '{';
    out_ += labelName;
    out_ += "=\"";
    appendEscaped(out_, labelValue, true);
    out_ += "\"}";
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

}  // namespace ombrexa
