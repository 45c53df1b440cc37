// StdinZKT and StdoutZKT called by declaration, as script code calls them, against real pipes in
// child processes: scanning numbers and words, reading bytes, polling, discarding pending input,
// writing and flushing; and the reads the plug-in makes itself, seen through this program's read.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/console/console_child.h"
#include "tests/support/host_fixture.h"

using namespace std::string_literals;
using zkt::test::ConsoleChild;
using zkthost::Value;

namespace {

// The reads made while a test records them, on any descriptor: what was asked for and what came
// back. The C library's own stream reads do not pass through here.
bool gRecordReads = false;
// The second number is what read returned: 0 at the end of input, -1 for a failure. A request for
// 1024 bytes that found 952 is kept as {1024, 952}.
std::vector<std::pair<size_t, ssize_t>> gReads;

}  // namespace

// A definition in the program comes before the C library's when the dynamic linker resolves the
// name, so the plug-in's calls to read arrive here. The signature and C linkage must stay as they
// are for that to work.
extern "C" ssize_t read(int fd, void *buffer, size_t count) {
  using Fn = ssize_t (*)(int, void *, size_t);
  // RTLD_NEXT looks for the definition after this one, the C library's. Calling read by name here
  // would call this function again without end. The lookup is done once and kept.
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "read"));
  const ssize_t got = next(fd, buffer, count);
  if (gRecordReads) gReads.push_back({count, got});
  return got;
}

// The step helpers run inside the child that run() forks and add their results to its transcript.
// After the fork the child has its own copy of memory, so the transcript is what brings results
// back to the test.
class ConsoleClasses : public HostTest {
 protected:
  void SetUp() override { loadPlugin(); }

  // The body may capture the test's variables by reference, but it sees the child's copies: what
  // it changes in them does not come back.
  std::string run(const std::function<void(ConsoleChild &)> &body) { return ConsoleChild::Run(host, body); }

  // The arguments are taken by reference because some methods store their answer in them; the
  // helpers read args[0] after the call for that.
  zkthost::CallResult shared(const char *cls, const char *name, std::vector<Value> &args) {
    zkthost::CallResult r = host.callShared(cls, name, args);
    EXPECT_TRUE(r.ok()) << r.error;
    return r;
  }
  // Nil and an empty string must stay distinct in the transcript: the empty one shows as "" with 0
  // bytes. The byte count also makes zero bytes inside a string visible.
  static std::string Shown(const Value &s) {
    if (s.isNil()) return "nil";
    return "\"" + s.bytes() + "\" " + std::to_string(s.bytes().size()) + " bytes, encoding " +
           std::to_string(s.encoding());
  }

  // Each step logs its result in the child's transcript.
  void readInteger(ConsoleChild &c) {
    // Starts at 99 so that the "value 0" expected after a failed read proves that the method
    // stored a zero; an untouched argument would show 99.
    std::vector<Value> args{Value::integer(99)};
    zkthost::CallResult r = shared("StdinZKT", "ReadInteger", args);
    c.log("ReadInteger " + std::to_string(r.result.asInteger()) + " value " + std::to_string(args[0].asInteger()));
  }
  void readDouble(ConsoleChild &c) {
    // As in readInteger, a start value that no expected line contains. The result is logged with
    // six decimals, so 3.25 appears as 3.250000.
    std::vector<Value> args{Value::number(9.5)};
    zkthost::CallResult r = shared("StdinZKT", "ReadDouble", args);
    c.log("ReadDouble " + std::to_string(r.result.asInteger()) + " value " + std::to_string(args[0].asDouble()));
  }
  // A string passed as start is the old value which the method replaces. If its reference were not
  // released, the transcript would not end with "ledger balanced".
  Value readString(ConsoleChild &c, Value start = Value()) {
    std::vector<Value> args{std::move(start)};
    zkthost::CallResult r = shared("StdinZKT", "ReadString", args);
    c.log("ReadString " + std::to_string(r.result.asInteger()) + " " + Shown(args[0]));
    return args[0];
  }
  // Here the string is the method's result, not an argument. Inside the fixture this name hides
  // the C function read.
  void read(ConsoleChild &c, int32_t count) {
    std::vector<Value> args{Value::integer(count)};
    zkthost::CallResult r = shared("StdinZKT", "Read", args);
    c.log("Read(" + std::to_string(count) + ") " + Shown(r.result));
  }
  void getCharacter(ConsoleChild &c) {
    std::vector<Value> args;
    c.log("GetCharacter " + std::to_string(shared("StdinZKT", "GetCharacter", args).result.asInteger()));
  }
  void isReady(ConsoleChild &c) {
    std::vector<Value> args;
    c.log(std::string("IsReady ") + (shared("StdinZKT", "IsReady", args).result.asBoolean() ? "true" : "false"));
  }
  void flushInput(ConsoleChild &c) {
    std::vector<Value> args;
    // Cleared first and recorded only around the call, so that reads made by other steps, such as
    // ConsoleChild's output(), stay out of the list. With no reads the logged line is just "Flush,
    // reads".
    gReads.clear();
    gRecordReads = true;
    shared("StdinZKT", "Flush", args);
    gRecordReads = false;
    std::string reads;
    for (auto [asked, got] : gReads) reads.append(" ").append(std::to_string(asked)).append(":").append(std::to_string(got));
    c.log("Flush, reads" + reads);
  }
  // Logs nothing itself: whether the bytes went out is seen through the child's output(), which
  // reads the other end of the pipe.
  void write(const Value &data) {
    std::vector<Value> args{data};
    shared("StdoutZKT", "Write", args);
  }
  void flushOutput() {
    std::vector<Value> args;
    shared("StdoutZKT", "Flush", args);
  }
};

// The results follow one pattern: 1 for a value, 0 when the next text is no number, -1 at the end
// of input. In the last two cases the argument is set to 0, or to nil for a string. A refused word
// is not consumed, so "abc" survives both a ReadInteger and a ReadDouble.
TEST_F(ConsoleClasses, NumbersThenWords) {
  const std::string transcript = run([&](ConsoleChild &c) {
    c.feed("12 -7 3.25 abc def 1e3x\n");
    c.endInput();
    readInteger(c);
    readInteger(c);
    readDouble(c);
    readInteger(c);  // no number at "abc": the word stays
    readDouble(c);
    readString(c);
    readString(c, host.utf8("the old value"));  // released when replaced
    readDouble(c);                              // "1e3", leaving "x"
    readInteger(c);
    readString(c);
    readString(c, host.utf8("gone"));  // end of input: nil
    readInteger(c);
    readDouble(c);
  });
  EXPECT_EQ(transcript,
            "ReadInteger 1 value 12\n"
            "ReadInteger 1 value -7\n"
            "ReadDouble 1 value 3.250000\n"
            "ReadInteger 0 value 0\n"
            "ReadDouble 0 value 0.000000\n"
            "ReadString 1 \"abc\" 3 bytes, encoding 65535\n"
            "ReadString 1 \"def\" 3 bytes, encoding 65535\n"
            "ReadDouble 1 value 1000.000000\n"
            "ReadInteger 0 value 0\n"
            "ReadString 1 \"x\" 1 bytes, encoding 65535\n"
            "ReadString -1 nil\n"
            "ReadInteger -1 value 0\n"
            "ReadDouble -1 value 0.000000\n"
            "ledger balanced\n");
}

TEST_F(ConsoleClasses, LongWordComesInPiecesOf4095Bytes) {
  std::string word;
  // The letters repeat every 26 bytes and 4095 is 157 times 26 plus 13, so the second piece must
  // begin with "n". A piece cut a byte too early or too late would not match.
  for (int i = 0; i < 5000; ++i) word.push_back(char('a' + i % 26));
  std::string first, second;
  const std::string transcript = run([&](ConsoleChild &c) {
    // The leading spaces are to be skipped and the tab ends the long word, so neither counts
    // towards the 4095 and 905 bytes.
    c.feed("  " + word + "\tnext");
    c.endInput();
    for (int i = 0; i < 2; ++i) {
      std::vector<Value> args{Value()};
      zkthost::CallResult r = shared("StdinZKT", "ReadString", args);
      const std::string bytes = args[0].bytes();
      // Compares with the part of the word that is due, bytes 0 to 4094 and then the remaining
      // 905, and logs only the verdict to keep the transcript short.
      c.log(std::to_string(r.result.asInteger()) + " " + std::to_string(bytes.size()) +
            (bytes == word.substr(i == 0 ? 0 : 4095, i == 0 ? 4095 : 905) ? " as sent" : " different"));
    }
    readString(c);
    readString(c);
  });
  EXPECT_EQ(transcript,
            "1 4095 as sent\n"
            "1 905 as sent\n"
            "ReadString 1 \"next\" 4 bytes, encoding 65535\n"
            "ReadString -1 nil\n"
            "ledger balanced\n");
}

TEST_F(ConsoleClasses, ReadTakesUpToCountBytesAsStored) {
  const std::string transcript = run([&](ConsoleChild &c) {
    // These three calls come before any input is fed. The pipe is empty and still open, so a
    // method that tried to read for a count of zero or less would wait until the alarm ended the
    // child.
    read(c, 0);
    read(c, -1);
    // The smallest 32-bit integer, written as a subtraction because 2147483648 does not fit an int
    // before the minus is applied.
    read(c, -2147483647 - 1);
    // The s suffix keeps the length of all 8 bytes; as a plain literal the text would end at the
    // zero byte. Read(3) takes the first three, GetCharacter the newline (10), and "tail" is left.
    c.feed("\xFF\x00\xFE\ntail"s);
    c.endInput();
    read(c, 3);
    getCharacter(c);
    read(c, 10);  // only 4 bytes come before the end
    read(c, 10);
    getCharacter(c);
  });
  EXPECT_EQ(transcript,
            "Read(0) nil\n"
            "Read(-1) nil\n"
            "Read(-2147483648) nil\n"
            "Read(3) \"\xFF\x00\xFE\" 3 bytes, encoding 65535\n"
            "GetCharacter 10\n"
            "Read(10) \"tail\" 4 bytes, encoding 65535\n"
            "Read(10) nil\n"
            "GetCharacter -1\n"
            "ledger balanced\n"s);
}

TEST_F(ConsoleClasses, GetCharacterGivesBytesAsUnsignedNumbers) {
  const std::string transcript = run([&](ConsoleChild &c) {
    // The literal is split before the A because A is a hexadecimal digit and would otherwise be
    // taken into the \x00 escape.
    c.feed("\xFF\x80\x00" "A"s);
    c.endInput();
    // Four bytes and then the end. The byte FF must come back as 255, or it could not be told from
    // the -1 that marks the end.
    for (int i = 0; i < 5; ++i) getCharacter(c);
  });
  EXPECT_EQ(transcript, "GetCharacter 255\nGetCharacter 128\nGetCharacter 0\nGetCharacter 65\nGetCharacter -1\nledger balanced\n");
}

TEST_F(ConsoleClasses, IsReadyOnlyWhenTheDescriptorHasBytesOrHasEnded) {
  const std::string transcript = run([&](ConsoleChild &c) {
    isReady(c);  // an empty pipe whose writer is still open
    c.feed("x");
    isReady(c);
    getCharacter(c);
    isReady(c);
    // The child made this pipe itself after the fork and holds its only write end, so closing it
    // here really ends the input.
    c.endInput();
    isReady(c);  // the end of input counts as ready
    getCharacter(c);
  });
  EXPECT_EQ(transcript,
            "IsReady false\nIsReady true\nGetCharacter 120\nIsReady false\nIsReady true\nGetCharacter -1\n"
            "ledger balanced\n");
}

TEST_F(ConsoleClasses, BytesInTheStreamsBufferAreNeitherReadyNorFlushed) {
  const std::string transcript = run([&](ConsoleChild &c) {
    // The newline lets ReadString finish "rest" although the input is not ended; without it the
    // last step would wait for more.
    c.feed("42 rest\n");
    readInteger(c);  // the stream takes the whole line into its buffer
    // The bytes of "rest" are still unread, but they lie in the stream's buffer and the pipe is
    // empty. IsReady and Flush look at the descriptor alone, so the word outlives the flush.
    isReady(c);
    flushInput(c);
    readString(c);
  });
  EXPECT_EQ(transcript,
            "ReadInteger 1 value 42\n"
            "IsReady false\n"
            "Flush, reads\n"
            "ReadString 1 \"rest\" 4 bytes, encoding 65535\n"
            "ledger balanced\n");
}

TEST_F(ConsoleClasses, FlushDiscardsWaitingInputInPiecesOf1024Bytes) {
  const std::string transcript = run([&](ConsoleChild &c) {
    // 3000 bytes make two full pieces of 1024 and one of 952. No fourth read may follow, since on
    // the empty, still open pipe it would wait.
    c.feed(std::string(3000, 'z'));
    flushInput(c);
    isReady(c);
    // The space ends the number, so ReadInteger need not wait for more digits while the pipe is
    // open.
    c.feed("7 ");
    readInteger(c);  // what comes after the flush is read
    c.endInput();
    // An ended input counts as ready, so the flush does read once here. The 0 it gets must stop
    // it, because the descriptor stays ready from then on.
    flushInput(c);   // at the end of input: one read that finds the end
    getCharacter(c);  // the space after the 7 was in the stream's buffer
    getCharacter(c);
  });
  EXPECT_EQ(transcript,
            "Flush, reads 1024:1024 1024:1024 1024:952\n"
            "IsReady false\n"
            "ReadInteger 1 value 7\n"
            "Flush, reads 1024:0\n"
            "GetCharacter 32\n"
            "GetCharacter -1\n"
            "ledger balanced\n");
}

TEST_F(ConsoleClasses, FlushWithNothingWaitingReadsNothing) {
  const std::string transcript = run([&](ConsoleChild &c) {
    // The pipe is empty and open, so a flush that read without asking first would hang here.
    flushInput(c);
    c.feed("5");
    c.endInput();
    readInteger(c);
  });
  EXPECT_EQ(transcript, "Flush, reads\nReadInteger 1 value 5\nledger balanced\n");
}

TEST_F(ConsoleClasses, StandardInputWithoutADescriptorIsNeverReady) {
  const std::string transcript = run([&](ConsoleChild &c) {
    // Closes the descriptor but leaves the stream open: polling then has nothing to ask, and
    // GetCharacter's read fails, which gives -1 as at the end of input.
    close(STDIN_FILENO);
    isReady(c);
    flushInput(c);
    getCharacter(c);
  });
  EXPECT_EQ(transcript, "IsReady false\nFlush, reads\nGetCharacter -1\nledger balanced\n");
}

TEST_F(ConsoleClasses, DescriptorBeyondASelectSetIsNeverPolled) {
  const std::string transcript = run([&](ConsoleChild &c) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // A descriptor numbered FD_SETSIZE + 10 needs a limit of at least FD_SETSIZE + 11. The soft
    // limit is raised only when it is too low and the hard limit allows it, and the change ends
    // with the child.
    if (limit.rlim_cur <= FD_SETSIZE + 10 && limit.rlim_max > FD_SETSIZE + 10) {
      limit.rlim_cur = FD_SETSIZE + 11;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // A select set has room for descriptors 0 to FD_SETSIZE - 1, and putting a higher one into it
    // would write outside the set.
    const int high = FD_SETSIZE + 10;
    // When the limit could not be raised this fails, and the logged line shows the reason in the
    // transcript, which then does not match.
    if (dup2(STDIN_FILENO, high) != high) {
      c.log("no descriptor that high");
      return;
    }
    stdin = fdopen(high, "r");
    // Bytes do wait in the pipe, so the "IsReady false" that follows comes from the descriptor's
    // number and not from a lack of input.
    c.feed("xy");
    isReady(c);
    flushInput(c);
    getCharacter(c);  // the stream still reads it
  });
  EXPECT_EQ(transcript, "IsReady false\nFlush, reads\nGetCharacter 120\nledger balanced\n");
}

TEST_F(ConsoleClasses, WriteSendsBytesAsStoredAndFlushSendsThemOn) {
  const std::string transcript = run([&](ConsoleChild &c) {
    write(host.utf8("hello "));
    write(host.string("\xC3\x28\xFF", 0x08000100));  // not UTF-8, written unchanged
    write(host.string("\x00\xFE"s, 0x0000FFFF));
    write(host.string("\x8E", 0));                 // Mac Roman, not converted
    write(host.string("A\0"s, 0x00000100));  // UTF-16 bytes as stored
    // Nil and the empty string add no bytes: the expected 14 are the 6, 3, 2, 1 and 2 of the
    // writes above.
    write(Value());
    write(host.utf8(""));
    // Standard output is a pipe here, so the C library holds such a small amount in its buffer,
    // and nothing arrives until the flush.
    c.log("before Flush: " + std::to_string(c.output().size()) + " bytes");
    flushOutput();
    c.log("after Flush: " + hexBytes(c.output()));
  });
  EXPECT_EQ(transcript,
            "before Flush: 0 bytes\n"
            "after Flush: 68 65 6C 6C 6F 20 C3 28 FF 00 FE 8E 41 00\n"
            "ledger balanced\n");
}

TEST_F(ConsoleClasses, DestroyingAStdoutInstanceFlushesOutput) {
  const std::string transcript = run([&](ConsoleChild &c) {
    {
      Value reader = host.newObject("StdinZKT");
      Value writer = host.newObject("StdoutZKT");
      c.log("classes " + reader.className() + " " + writer.className());
      // Written through the shared method and not through the instance, yet the writer's end sends
      // it on, as both use the same output stream.
      write(host.utf8("bye"));
      // Drops the only reference to the reader. Its end must leave the output in the buffer, so
      // that the flush seen later can be put down to the writer.
      reader = Value();
      c.log("reader gone: " + std::to_string(c.output().size()) + " bytes");
    }
    // The writer went out of scope with the block above, so "bye" has reached the pipe without a
    // call to Flush.
    c.log("writer gone: " + c.output());
  });
  EXPECT_EQ(transcript,
            "classes StdinZKT StdoutZKT\n"
            "reader gone: 0 bytes\n"
            "writer gone: bye\n"
            "ledger balanced\n");
}

TEST_F(ConsoleClasses, ConsoleCallsOfWindowsGiveMinusOne) {
  for (const char *cls : {"StdinZKT", "StdoutZKT"}) {
    SCOPED_TRACE(cls);
    // The empty list calls AttachConsole without its argument, which must be accepted as well:
    // shared() also expects each call to succeed.
    std::vector<std::vector<Value>> argumentLists = {{Value::integer(123)}, {}, {Value::integer(-1)}};
    for (auto &args : argumentLists) EXPECT_EQ(shared(cls, "AttachConsole", args).result.asInteger(), -1);
    std::vector<Value> none;
    EXPECT_EQ(shared(cls, "FreeConsole", none).result.asInteger(), -1);
  }
}
