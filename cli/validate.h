// zkthost validate: reads the command's words, runs the validator and prints its report.
#pragma once

#include <string>
#include <vector>

namespace zkthost {

// `args` are the words after "validate" (and after --json, which main reads); `plugin` is the
// module to check when they name none. Returns the exit status: 0 when no check failed, 1
// otherwise; for bad usage 2, with `usageError` saying why and nothing printed.
int validateCommand(const std::string &plugin, const std::vector<std::string> &args, bool json,
                    std::string *usageError);

}  // namespace zkthost
