// zkthost against plug-ins that leave a call the wrong way or change what the whole process
// relies on: each call gives the process back as the host needs it, or the change is a fault.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace {

// The result ends in a space so that callers can append the command directly; --plugin has to
// stand before it.
std::string zkthostWith(const char *fixture) { return std::string(ZKT_HOST_COMMAND) + " --plugin " + fixture + " "; }

CommandOutcome leaving(const std::string &args) { return runCommand(zkthostWith(ZKT_FIXTURE("leaving_calls")) + args); }

// The outcome of `zkthost run` of a script of these lines.
CommandOutcome runScript(const char *fixture, const std::string &lines) {
  // The folder must stay in scope until runCommand has returned, because zkthost reads the script
  // from it.
  TempFolder folder;
  const std::string script = folder.file("script.txt", lines);
  return runCommand(zkthostWith(fixture) + "run " + script);
}

bool holds(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(CallsLeftByAnException, AreFaultsNamingTheCallAndAnswerNil) {
  struct Case {
    const char *args;
    const char *out;
    const char *fault;
  };
  // Each fault names the call and the exception's type; the text of what() follows where it says
  // more than the type, and an int has none. The destructor case prints the object first, because
  // it is released only after it was shown, while the failed constructor leaves only nil.
  const Case cases[] = {
      {"call ThrowZKT", "nil\n", "fault: method ThrowZKT: a C++ exception left the plug-in (std::runtime_error: thrown by the plug-in)\n"},
      // The plug-in's own bad_alloc is the plug-in's fault, not zkthost running out of memory.
      {"call ThrowBadAllocZKT", "nil\n", "fault: method ThrowBadAllocZKT: a C++ exception left the plug-in (std::bad_alloc)\n"},
      {"call ThrowIntegerZKT", "nil\n", "fault: method ThrowIntegerZKT: a C++ exception left the plug-in (int)\n"},
      {"call 'new ThrowingConstructorZKT'", "nil\n",
       "fault: the constructor of class ThrowingConstructorZKT: a C++ exception left the plug-in (std::runtime_error: "
       "thrown by a constructor)\n"},
      {"call 'new ThrowingDestructorZKT'", "ThrowingDestructorZKT {}\n",
       "fault: the destructor of class ThrowingDestructorZKT: a C++ exception left the plug-in (std::logic_error: "
       "thrown by a destructor)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    CommandOutcome r = leaving(c.args);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The whole of standard error is compared, so a second fault or a leak reported for the
    // abandoned call would fail the case.
    EXPECT_EQ(r.err, std::string("zkthost: the host found faults:\n") + c.fault);
  }
}

TEST(CallsLeftByAnException, LetTheRestOfAScriptRun) {
  CommandOutcome r = runScript(ZKT_FIXTURE("leaving_calls"), "ThrowZKT\nFineZKT 5\n");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "1: nil\n2: 5\n");
  EXPECT_TRUE(holds(r.err, "fault: method ThrowZKT: a C++ exception left the plug-in")) << r.err;
}

TEST(ExitDuringACall, IsAFaultReportedWithTheLedger) {
  CommandOutcome r = leaving("call ExitZKT");
  // The plug-in exits with status 0, but zkthost must not pass that on as success: it ends with 3
  // and names the plug-in's own status in the fault. Nothing is printed, since the call never gave
  // a result.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zkthost: the host found faults:\nfault: the plug-in ended the process during method ExitZKT (exit status 0)\n");
}

TEST(ExitDuringACall, ShowsWhatThePlugInLeaked) {
  CommandOutcome r = leaving("call LeakThenExitZKT");
  EXPECT_EQ(r.status, 3);
  // The ledger of references is still reported although the call never returned, so the string the
  // plug-in held on to is listed beside the fault.
  EXPECT_TRUE(holds(r.err, "leaked: string \"kept\" (1 references)\n")) << r.err;
  EXPECT_TRUE(holds(r.err, "fault: the plug-in ended the process during method LeakThenExitZKT")) << r.err;
}

TEST(ExitDuringACall, KeepsWhatEarlierScriptLinesPrinted) {
  CommandOutcome r = runScript(ZKT_FIXTURE("leaving_calls"), "FineZKT 1\nExitZKT\nFineZKT 2\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "1: 1\n");
  EXPECT_TRUE(holds(r.err, "the plug-in ended the process during method ExitZKT")) << r.err;
}

// After a fork both processes return from the plug-in into the host. Were the child to go on, it
// would print the result a second time and run the remaining script lines again.
TEST(ForkDuringACall, StopsTheChildSoNothingIsPrintedTwice) {
  const std::string stopped = "zkthost: method ForkZKT forked the process, and the child came back into the host; the child stops here\n";
  CommandOutcome call = leaving("call ForkZKT");
  // Forking is no fault: the parent goes on and ends with 0, and only the message on standard
  // error mentions the child.
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(call.out, "7\n");
  EXPECT_EQ(call.err, stopped);
  CommandOutcome script = runScript(ZKT_FIXTURE("leaving_calls"), "ForkZKT\nFineZKT 3\nLeakThenExitZKT\n");
  EXPECT_EQ(script.status, 3);
  // Each result appears once, though the fork happened on the first line with two more to run. The
  // last line exits during its call and therefore prints nothing.
  EXPECT_EQ(script.out, "1: 7\n2: 3\n");
  // One child message and one ledger report, the parent's.
  EXPECT_EQ(script.err, stopped +
                            "zkthost: the host found faults:\nleaked: string \"kept\" (1 references)\n"
                            "fault: the plug-in ended the process during method LeakThenExitZKT (exit status 0)\n");
}

TEST(UnloadingItself, LeavesThePlugInCallable) {
  CommandOutcome r = runScript(ZKT_FIXTURE("leaving_calls"), "UnloadSelfZKT\nFineZKT 1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2: 1\n");
}

TEST(AGetterThatRaisesWhilePrinted, FailsTheCall) {
  CommandOutcome text = leaving("call 'new RaisingGetterZKT'");
  // An exception raised by a getter counts as the plug-in's regular error, status 1, not as a
  // fault with status 3. The line is still completed, with 0 standing where the getter gave no
  // value.
  EXPECT_EQ(text.status, 1) << text.err;
  EXPECT_EQ(text.out, "RaisingGetterZKT {Value = 0}\n");
  EXPECT_EQ(text.err, "RuntimeException: raised by the getter\n");
  CommandOutcome script = runScript(ZKT_FIXTURE("leaving_calls"), "o = new RaisingGetterZKT\nFineZKT 2\n");
  EXPECT_EQ(script.status, 1) << script.err;
  EXPECT_EQ(script.out, "1: RaisingGetterZKT {Value = 0}\n2: 2\n");
  EXPECT_EQ(script.err, "1: RuntimeException: raised by the getter\n");
}

TEST(AResetSigpipe, IsPutBackAndReported) {
  // The reader goes after ten bytes: the write fails and is reported, and zkthost is not ended by
  // the signal the plug-in gave back its default.
  const std::string command = "{ " + zkthostWith(ZKT_FIXTURE("resets_sigpipe")) + "call BigZKT; echo \"status $?\" >&2; } | head -c 10";
  // The status is echoed inside the braces because the pipeline's own status is that of head, and
  // to standard error because the pipe has no reader by then. Had SIGPIPE ended zkthost, the shell
  // would show 128 + 13 = 141.
  CommandOutcome r = runCommand(command);
  EXPECT_EQ(r.out, "xxxxxxxxxx");
  EXPECT_TRUE(holds(r.err, "fault: the plug-in changed the disposition of SIGPIPE; the host put it back\n")) << r.err;
  EXPECT_TRUE(holds(r.err, "zkthost: cannot write the output")) << r.err;
  // A fault outranks the failed write (the manual's order of exit statuses).
  EXPECT_TRUE(holds(r.err, "status 3\n")) << r.err;
}

// The plug-in changes the working directory of the whole process, so a relative path looked up
// afterwards would name a file in another folder. The words must be resolved against the folder
// zkthost was started in.
TEST(AChangedWorkingDirectory, DoesNotMoveTheWordsAUserTyped) {
  TempFolder folder;
  folder.file("rel.txt", "text");
  folder.file("script.txt", "EchoItemZKT rel.txt\n");
  // The cd happens in the command's shell, which leaves the test process in its own directory.
  const std::string inFolder = "cd " + folder.path() + " && " + zkthostWith(ZKT_FIXTURE("changes_directory"));
  CommandOutcome call = runCommand(inFolder + "call EchoItemZKT rel.txt");
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(call.out, folder / "rel.txt" + "\n");
  // Two relative names are at stake here: script.txt on the command line and rel.txt inside the
  // script. Both mean the starting folder.
  CommandOutcome script = runCommand(inFolder + "run script.txt");
  EXPECT_EQ(script.status, 0) << script.err;
  EXPECT_EQ(script.out, "1: " + (folder / "rel.txt") + "\n");
}

// The two calls cover one descriptor each: a result has to reach the original standard output, and
// the refusal of an argument the original standard error.
TEST(RedirectedStandardDescriptors, DoNotSwallowZkthostsOutput) {
  CommandOutcome result = runCommand(zkthostWith(ZKT_FIXTURE("silences_output")) + "call FineZKT 7");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "7\n");
  CommandOutcome refused = runCommand(zkthostWith(ZKT_FIXTURE("silences_output")) + "call FineZKT x");
  // A word that does not fit the declared parameter is a usage error, status 2.
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(holds(refused.err, "zkthost: argument 1 (i): not a number: x\n")) << refused.err;
}
