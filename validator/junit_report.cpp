/*
 * Turns the checks of a run into one XML string in two passes. The first adds up the counts and
 * the time, which stand in the opening tags and so must be known before a test case is written;
 * the second writes a test case per check. The plug-in's name and the texts of the checks pass
 * through Xml before they join the string.
 */
#include "validator/junit_report.h"

#include <cstdio>

#include "host/words/words.h"
#include "validator/child_process.h"

namespace zkthost {
namespace {

// Text for an element or an attribute: the markup characters escaped, bytes that are not UTF-8 or
// are control characters shown as shownBytes shows them, and the two noncharacters XML forbids
// replaced. In attributes newlines and tabs are escaped too, so that they survive.
std::string Xml(const std::string &text, bool attribute) {
  std::string out;
  const std::string shown = shownBytes(text);
  for (size_t i = 0; i < shown.size(); ++i) {
    const char c = shown[i];
    // Escaping runs on the output of shownBytes, byte by byte. In UTF-8 the two noncharacters are
    // EF BF BE and EF BF BF; each becomes EF BF BD (U+FFFD), and i skips the two bytes already
    // handled.
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"' && attribute)
      out += "&quot;";
    else if (c == '\n' && attribute)
      out += "&#10;";
    else if (c == '\t' && attribute)
      out += "&#9;";
    else if (c == '\xef' && shown.compare(i, 2, "\xef\xbf") == 0 && i + 2 < shown.size() &&
             (shown[i + 2] == '\xbe' || shown[i + 2] == '\xbf'))
      out += "\xef\xbf\xbd", i += 2;
    else
      out += c;
  }
  return out;
}

std::string Seconds(double s) { return fixedNumberText(s < 0 ? 0.0 : s, 3); }

// Without a line break find gives npos, and substr then returns the whole text.
std::string FirstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::string JUnitReport(const std::string &plugin, const std::vector<CheckResult> &checks) {
  size_t failures = 0, errors = 0, skipped = 0;
  double total = 0;
  // Each comparison adds 0 or 1. Passed checks and warnings count only in the total number of
  // tests.
  for (const CheckResult &c : checks) {
    failures += c.result == Result::Failed;
    errors += c.result == Result::Crashed;
    skipped += c.result == Result::Skipped;
    total += c.seconds;
  }
  const std::string counts = " tests=\"" + std::to_string(checks.size()) + "\" failures=\"" + std::to_string(failures) +
                             "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) +
                             "\" time=\"" + Seconds(total) + "\"";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"zkthost validate\"" + counts +
                    ">\n  <testsuite name=\"" + Xml(plugin, true) + "\"" + counts + ">\n";
  for (const CheckResult &c : checks) {
    // The class name groups checks by the first word of their name: "load twice" goes under
    // "validate.load", and a name without a space is its own group.
    const std::string row = c.name.substr(0, c.name.find(' '));
    out += "    <testcase classname=\"validate." + Xml(row, true) + "\" name=\"" + Xml(c.name, true) + "\" time=\"" +
           Seconds(c.seconds) + "\">\n";
    const std::string message = Xml(FirstLine(c.details), true);
    switch (c.result) {
      case Result::Failed:
        out += "      <failure type=\"failed\" message=\"" + message + "\">" + Xml(c.details, false) + "</failure>\n";
        break;
      case Result::Crashed:
        out += "      <error type=\"crashed\" message=\"" + message + "\">" + Xml(c.details, false) + "</error>\n";
        break;
      // Only the first line of a skipped check's details is written, as there is no element body.
      case Result::Skipped: out += "      <skipped message=\"" + message + "\"/>\n"; break;
      case Result::Passed:
      case Result::Warning:
        if (!c.details.empty())
          out += "      <system-out>" + std::string(c.result == Result::Warning ? "warning: " : "") + Xml(c.details, false) +
                 "</system-out>\n";
        break;
    }
    out += "    </testcase>\n";
  }
  return out + "  </testsuite>\n</testsuites>\n";
}

}  // namespace zkthost
