// The exit statuses of zkthost, as --help and the README document them.
#pragma once

namespace zkthost {

constexpr int kDone = 0;
constexpr int kFailed = 1;      // the plug-in raised an exception, or could not be loaded or written out
constexpr int kUsageError = 2;  // an unknown command, method or class, or an argument that does not fit
constexpr int kHostFault = 3;   // a leaked or over-released reference, or another fault the host found

}  // namespace zkthost
