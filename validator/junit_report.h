// The checks of one zkthost validate run as a JUnit XML report, the form CI systems show: one
// test case per check, failures and crashes with their details (and so their run scripts).
#pragma once

#include <string>
#include <vector>

#include "validator/check.h"

namespace zkthost {

// A failed check is a <failure>, a crashed one an <error>, a skipped one <skipped>; the details of
// the others go to <system-out>. Every text is valid XML whatever bytes the plug-in put in it.
std::string JUnitReport(const std::string &plugin, const std::vector<CheckResult> &checks);

}  // namespace zkthost
