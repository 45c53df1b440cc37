// What the process was when the host started, kept so that nothing the plug-in changes later can
// change what the host does: the folder it started in, duplicates of its standard descriptors,
// its process id and the signal dispositions the host relies on.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zkthost {

// Takes the starting state once per process, before any plug-in code runs; later calls do
// nothing. The host takes it when it is made; zkthost takes it first thing.
void takeStartingState();
// Takes it again, in a child the host forked that set up standard descriptors of its own.
void takeStartingStateAgain();

// A path a user typed, resolved against the folder the process started in: an absolute path as it
// is, a relative one joined to that folder. A plug-in may change the working directory on purpose
// (for the platform calls that follow), so the working directory is never the base of the user's
// words.
std::string fromStartingFolder(const std::string &path);

// Descriptors of the standard output and standard error as they were at start, opened again above
// the standard numbers and closed on exec: a plug-in that closes or redirects 1 and 2 does not
// redirect the host.
int startingOutput();
int startingErrors();

// Writes all of `bytes` to `fd` with SIGPIPE held back for the write, whatever its disposition: a
// reader that went away is a failed write (false, errno EPIPE), never a death by signal. Refuses
// to write (stopping the process) in a child that a call into the plug-in forked.
bool writeAll(int fd, const char *bytes, size_t size);

// Whether this process is the one the host runs in: not a child that a call into the plug-in
// forked and that came back into the host.
bool inHostProcess();
// Marks the current process as the host's own (a child the host forked on purpose).
void adoptThisProcess();

// Puts back every signal disposition the host relies on (SIGPIPE ignored, SIGCHLD as at start)
// that differs from the one taken at start, and says which, one message each.
std::vector<std::string> restoreSignalDispositions();

}  // namespace zkthost
