// zkthost run: a script of calls made one after another in one host, as script code makes them,
// with results kept in variables and passed on to later calls.
#pragma once

#include <string>

#include "host/host.h"

namespace zkthost {

// Runs the script in the file at `path`; kDone, kFailed when a call raised an exception, or
// kUsageError when a line cannot be run (the run stops there). The variables are released before
// it returns, so that the caller can check the ledger.
int runScript(Host &host, const std::string &path, bool json);

}  // namespace zkthost
