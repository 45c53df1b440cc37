// What the tests of the host's strictness share: services called by name as a plug-in calls
// them, and the faults a host reported, compared with the ones expected.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"

template <typename F>
F service(const char *name) {
  return reinterpret_cast<F>(zkthost::Host::resolve(name));
}

// Whether each fault contains the expected text, in order, and nothing else was reported.
inline testing::AssertionResult faultsAre(const zkthost::Host &host, const std::vector<std::string> &expected) {
  const auto &faults = host.faults();
  bool same = faults.size() == expected.size();
  for (size_t i = 0; same && i < faults.size(); ++i) same = faults[i].find(expected[i]) != std::string::npos;
  if (same) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure() << "faults:\n";
  for (const std::string &f : faults) failure << "  " << f << "\n";
  return failure << "expected " << expected.size() << (expected.empty() ? "" : ", the first containing \"" + expected[0] + "\"");
}

// A path quoted for the shell.
inline std::string quoted(const std::string &text) { return "'" + text + "'"; }
