// The stream callbacks handed to a real library that takes them: Ghostscript's interpreter runs
// a PostScript program that prints to its standard output and error. With the callbacks whose
// addresses the global methods give, passed on as script code would pass the Integers, the
// output is swallowed; without callbacks the same program writes to the process's streams.
#include <gtest/gtest.h>

#include <ghostscript/iapi.h>
#include <ghostscript/ierrors.h>
#include <unistd.h>

#include <string>

#include "tests/console/callback_integer.h"
#include "tests/console/console_child.h"
#include "tests/support/host_fixture.h"

using zkt::test::AsCallback;
using zkt::test::ConsoleChild;
using zkt::test::InputCallback;
using zkt::test::OutputCallback;
using zkthost::Value;

namespace {

// What the test's own callbacks were given, to show that the program does write through them.
std::string gSeenOut, gSeenErr;
int SeeOut(void *, const char *text, int length) {
  gSeenOut.append(text, size_t(length));
  return length;
}
int SeeErr(void *, const char *text, int length) {
  gSeenErr.append(text, size_t(length));
  return length;
}

// Reads the process's standard input descriptor, as Ghostscript's own stdin would.
int ReadIn(void *, char *buffer, int length) { return int(read(STDIN_FILENO, buffer, size_t(length))); }

constexpr const char *kWritingProgram =
    "(Hello from PostScript) print flush "
    "(%stderr) (w) file dup (and its errors) writestring flushfile";
// Reads up to 64 bytes of %stdin and reports how many it got.
constexpr const char *kReadingProgram =
    "(%stdin) (r) file 64 string readstring pop length (read ) print =only ( bytes) print flush";

// Runs the program with the callbacks (none: the process's own streams); the result of the run.
int RunPostScript(InputCallback in, OutputCallback out, OutputCallback err, const char *program = kWritingProgram) {
  void *gs = nullptr;
  if (gsapi_new_instance(&gs, nullptr) < 0) return -1000;
  if (in != nullptr || out != nullptr || err != nullptr) gsapi_set_stdio(gs, in, out, err);
  gsapi_set_arg_encoding(gs, GS_ARG_ENCODING_UTF8);
  const char *argv[] = {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dNODISPLAY", "-c", program};
  int code = gsapi_init_with_args(gs, int(std::size(argv)), const_cast<char **>(argv));
  const int exitCode = gsapi_exit(gs);
  gsapi_delete_instance(gs);
  if (code == gs_error_Quit) code = 0;
  return code != 0 ? code : exitCode;
}

}  // namespace

class GhostscriptCallbacks : public HostTest {
 protected:
  void SetUp() override { loadPlugin(); }
  int64_t address(const char *method) {
    zkthost::CallResult r = host.call(method);
    EXPECT_TRUE(r.ok()) << r.error;
    return r.result.asInteger();
  }
  // The run in a child, both standard streams into one pipe; the transcript shows what came out.
  std::string runInChild(InputCallback in, OutputCallback out, OutputCallback err) {
    return ConsoleChild::Run(host, [&](ConsoleChild &c) {
      dup2(STDOUT_FILENO, STDERR_FILENO);
      const int code = RunPostScript(in, out, err);
      fflush(stdout);
      fflush(stderr);
      c.log("result " + std::to_string(code));
      c.log("streams: " + c.output());
      c.log("callbacks saw: " + gSeenOut + " | " + gSeenErr);
    });
  }
};

TEST_F(GhostscriptCallbacks, WithoutCallbacksTheProgramWrites) {
  EXPECT_EQ(runInChild(nullptr, nullptr, nullptr),
            "result 0\nstreams: Hello from PostScriptand its errors\ncallbacks saw:  | \nledger balanced\n");
}

TEST_F(GhostscriptCallbacks, CallbacksOfTheTestSeeWhatTheProgramWrites) {
  EXPECT_EQ(runInChild(nullptr, &SeeOut, &SeeErr),
            "result 0\nstreams: \ncallbacks saw: Hello from PostScript | and its errors\nledger balanced\n");
}

TEST_F(GhostscriptCallbacks, CallbacksOfThePlugInSwallowTheOutput) {
  const auto in = AsCallback<InputCallback>(address("ReturnInPtrZKT"));
  const auto out = AsCallback<OutputCallback>(address("ReturnOutPtrZKT"));
  const auto err = AsCallback<OutputCallback>(address("ReturnErrPtrZKT"));
  EXPECT_EQ(runInChild(in, out, err), "result 0\nstreams: \ncallbacks saw:  | \nledger balanced\n");
}

// A program that reads %stdin while bytes wait there: through the plug-in's input callback it
// reads none of them, and they stay in the process's input; through a callback that reads the
// descriptor, the same program takes them.
TEST_F(GhostscriptCallbacks, ThePlugInsInputCallbackReadsNoByteOfWaitingInput) {
  struct Case {
    const char *what;
    bool plugIns;
    const char *expected;
  };
  const Case cases[] = {
      {"the plug-in's callback", true,
       "result 0\ncallbacks saw: read 0 bytes\nstill waiting: 13 bytes\nledger balanced\n"},
      {"a callback reading the descriptor", false,
       "result 0\ncallbacks saw: read 13 bytes\nstill waiting: 0 bytes\nledger balanced\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const InputCallback in = c.plugIns ? AsCallback<InputCallback>(address("ReturnInPtrZKT")) : &ReadIn;
    const std::string transcript = ConsoleChild::Run(host, [&](ConsoleChild &child) {
      child.feed("waiting bytes");
      child.endInput();
      const int code = RunPostScript(in, &SeeOut, &SeeErr, kReadingProgram);
      child.log("result " + std::to_string(code));
      child.log("callbacks saw: " + gSeenOut + gSeenErr);
      std::string rest;
      char chunk[64];
      ssize_t n;
      while ((n = read(STDIN_FILENO, chunk, sizeof chunk)) > 0) rest.append(chunk, size_t(n));
      child.log("still waiting: " + std::to_string(rest.size()) + " bytes");
    });
    EXPECT_EQ(transcript, c.expected);
  }
}
