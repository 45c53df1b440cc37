// The host keeps the words of its records in its own memory: a plug-in that writes over a
// string's, a block's, an object's or a folder item's record is a fault naming the word, and the
// host goes on from its own words, so that it never reads, prints or frees what the record says.
// Guard bands after a block's data and around an object's instance data are checked when the
// call that could write them returns.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/address_sanitizer.h"
#include "host/handles/byte_sum.h"
#include "host/handles/handle_heap.h"
#include "host/services/folder_items.h"
#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

using namespace zkthost;

namespace {

class RecordTruth : public HostTest {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.loadModule(ZKT_FIXTURE("rewriting_records"), &error)) << error;
  }
  void run(const char *name, std::vector<Value> args) {
    CallResult r = host.call(name, args);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error;
  }
  // The faults so far, which are then cleared for the ledger's check at the end.
  std::vector<std::string> takeFaults() {
    std::vector<std::string> faults = host.faults();
    host.clearFaults();
    return faults;
  }
};

std::string quoted(const std::string &text) { return "'" + text + "'"; }

CommandOutcome withFixture(const std::string &args) {
  return runCommand(std::string(ZKT_HOST_COMMAND) + " --plugin " + quoted(ZKT_FIXTURE("rewriting_records")) + " " + args);
}

CommandOutcome runScript(const std::string &text) {
  TempFolder folder;
  const std::string script = folder.file("script.txt", text);
  return withFixture("run " + quoted(script));
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(RecordTruth, ABlocksSizeWordChangedIsAFaultAndTheBlockKeepsItsSize) {
  for (int32_t size : {INT32_MAX, 1 << 20, 5, -1}) {
    Value block = host.memoryBlock("abcd");
    run("BlockSizeZKT", {block, Value::integer(size)});
    EXPECT_EQ(block.blockBytes(), "abcd") << size;
    EXPECT_EQ(takeFaults(), std::vector<std::string>{"memory block record changed: size 4 became " + std::to_string(size)});
    EXPECT_EQ(block.blockBytes(), "abcd") << "the record was put back: reported once";
    EXPECT_TRUE(host.faults().empty()) << host.ledgerReport();
  }
}

TEST_F(RecordTruth, AStringsWordsChangedAreFaultsAndTheStringKeepsItsOwn) {
  Value longer = host.utf8("hello");
  run("StringLengthZKT", {longer, Value::integer(1 << 20)});
  EXPECT_EQ(longer.bytes(), "hello");
  EXPECT_EQ(takeFaults(), std::vector<std::string>{"string record changed: length 5 became 1048576"});

  Value retagged = host.utf8("hello");
  run("StringEncodingZKT", {retagged, Value::integer(0x100)});
  EXPECT_EQ(retagged.encoding(), kEncodingUTF8);
  EXPECT_EQ(takeFaults(), std::vector<std::string>{"string record changed: encoding 134217984 became 256"});

  Value moved = host.utf8("hello");
  run("StaticStorageZKT", {moved});
  EXPECT_EQ(moved.bytes(), "hello");
  std::vector<std::string> faults = takeFaults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].rfind("string record changed: storage address ", 0), 0u) << faults[0];
  moved = Value();  // freed from the host's own address: no abort
  EXPECT_TRUE(host.faults().empty()) << host.ledgerReport();
}

TEST_F(RecordTruth, TwoStringsMadeToShareOneStorageAreFreedEachFromItsOwn) {
  Value one = host.utf8("one"), three = host.utf8("three");
  run("ShareStorageZKT", {one, three});
  EXPECT_EQ(three.bytes(), "three");
  EXPECT_EQ(one.bytes(), "one");
  std::vector<std::string> faults = takeFaults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].rfind("string record changed: storage address ", 0), 0u) << faults[0];
  EXPECT_EQ(faults[1], "string record changed: length 5 became 3");
  one = Value();
  three = Value();  // no double free
  EXPECT_TRUE(host.faults().empty()) << host.ledgerReport();
}

TEST_F(RecordTruth, ABlocksDataWordPointedElsewhereIsAFaultAndTheHostsDataIsFreed) {
  Value block = host.memoryBlock("abcd");
  run("StaticDataZKT", {block});
  EXPECT_EQ(block.blockBytes(), "abcd");
  std::vector<std::string> faults = takeFaults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].rfind("memory block record changed: data address ", 0), 0u) << faults[0];
}

TEST_F(RecordTruth, AnObjectsClassWordOverwrittenIsAFaultAndTheObjectKeepsItsClass) {
  Value object = host.newObject("RuntimeException");
  run("OverwriteClassZKT", {object});
  EXPECT_EQ(object.className(), "RuntimeException");
  EXPECT_EQ(host.classOf(object.handle()), host.registry().findClass("RuntimeException"));
  std::vector<std::string> faults = takeFaults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].rfind("object record changed: class RuntimeException became ", 0), 0u) << faults[0];
}

TEST_F(RecordTruth, AFolderItemsPathLengthRaisedIsAFaultAndThePathIsKept) {
  Value item = makeFolderItem(host, "/tmp/abc");
  run("ItemPathLengthZKT", {item, Value::integer(1 << 20)});
  EXPECT_EQ(folderItemPath(host, item.handle()).value_or("(none)"), "/tmp/abc");
  EXPECT_EQ(takeFaults(), std::vector<std::string>{"FolderItem record changed: path length 8 became 1048576"});
}

// The wrong word is put back before the record is passed on, so that the plug-in, which may read
// a string's words directly, reads the host's.
TEST_F(RecordTruth, ARecordIsPutBackBeforeItIsPassedOn) {
  Value s = host.utf8("hello");
  run("StringLengthZKT", {s, Value::integer(99)});
  CallResult echoed = host.call("EchoStringZKT", {s});
  ASSERT_TRUE(echoed.ok()) << echoed.error;
  EXPECT_EQ(takeFaults(), std::vector<std::string>{"string record changed: length 5 became 99"});
  EXPECT_EQ(static_cast<const uintptr_t *>(s.handle())[3], 5u) << "the record the plug-in sees";
  EXPECT_EQ(echoed.result.bytes(), "hello");
}

// A write past a block's data is found when the call that made it returns, whether the block
// was given to the plug-in or made by it; the guard band takes the write without harm. Under the
// address sanitizer only the zero byte after the data can be written (below).
TEST_F(RecordTruth, AWritePastABlocksDataIsAFaultWhenTheCallReturns) {
#if defined(ZKT_ADDRESS_SANITIZER)
  const int32_t counts[] = {1};
#else
  const int32_t counts[] = {1, 8, 64, 4096};
#endif
  for (int32_t count : counts) {
    Value given = host.memoryBlock("abcd");
    run("WritePastZKT", {given, Value::integer(count)});
    EXPECT_EQ(takeFaults(), std::vector<std::string>{"memory block of 4 bytes: the bytes after its data were written"})
        << count << " bytes past a block it was given";
    CallResult made = host.call("WritePastOwnZKT", {Value::integer(count)});
    ASSERT_TRUE(made.ok()) << made.error;
    EXPECT_EQ(made.result.blockBytes(), std::string(4, '\0'));
    EXPECT_EQ(takeFaults(), std::vector<std::string>{"memory block of 4 bytes: the bytes after its data were written"})
        << count << " bytes past a block it made";
  }
}

#if !defined(ZKT_ADDRESS_SANITIZER)
// A byte written far past the data, with the bytes before it left alone, is beyond the part of the
// band a returning call compares; the whole band is compared when the block goes.
TEST_F(RecordTruth, AFarWritePastABlocksDataIsAFaultWhenTheBlockGoes) {
  for (int32_t offset : {100, 4095}) {
    {
      Value given = host.memoryBlock("abcd");
      run("WriteAtZKT", {given, Value::integer(offset)});
      EXPECT_EQ(takeFaults(), std::vector<std::string>{}) << offset << ": not looked at yet";
    }
    EXPECT_EQ(takeFaults(), std::vector<std::string>{"memory block of 4 bytes: the bytes after its data were written"})
        << offset << " bytes past the data";
  }
}
#endif

#if defined(ZKT_ADDRESS_SANITIZER)
// Under the address sanitizer the guard band is unaddressable: the write is caught where it
// happens.
TEST(RecordTruthDeathTest, AWritePastABlocksDataIsCaughtWhereItHappens) {
  for (int32_t count : {8, 64, 4096}) {
    EXPECT_DEATH(
        {
          Host host;
          std::string error;
          if (!host.loadModule(ZKT_FIXTURE("rewriting_records"), &error)) abort();
          host.call("WritePastZKT", {host.memoryBlock("abcd"), Value::integer(count)});
        },
        "AddressSanitizer: use-after-poison")
        << count;
  }
}
#endif

TEST_F(RecordTruth, AWriteBeforeAnObjectsInstanceDataIsAFaultWhenTheCallReturns) {
  Value object = host.newObject("Object");
  run("WriteBeforeInstanceZKT", {object});
  EXPECT_EQ(takeFaults(), std::vector<std::string>{"object of class Object: memory outside its instance data was written"})
      << "found while the object lives";
  object = Value();
  EXPECT_TRUE(host.faults().empty()) << "the band was put back: reported once\n" << host.ledgerReport();
}

// zkthost prints and frees what the host keeps, never what a changed record says.
TEST(RecordTruthCommand, ChangedRecordsArePrintedAsTheHostKeepsThem) {
  struct Case {
    std::string args;
    std::string out;
    std::string fault;
  };
  const Case cases[] = {
      {"call RaisedBlockZKT hex:61626364 2147483647", "memoryblock(4) hex:61626364\n",
       "fault: memory block record changed: size 4 became 2147483647"},
      {"call RaisedBlockZKT hex:61626364 1048576", "memoryblock(4) hex:61626364\n",
       "fault: memory block record changed: size 4 became 1048576"},
      {"call --json RaisedBlockZKT hex:61626364 -1", "{\"size\": 4, \"hex\": \"61626364\"}\n",
       "fault: memory block record changed: size 4 became -1"},
      {"call StaticStorageZKT hello", "", "fault: string record changed: storage address "},
      {"call StaticDataZKT hex:61626364", "", "fault: memory block record changed: data address "},
      {"call ShareStorageZKT one three", "", "fault: string record changed: storage address "},
      {"call OverwriteClassZKT new:RuntimeException", "", "fault: object record changed: class RuntimeException became "},
      {"call WritePastZKT hex:61626364 8", "", "fault: memory block of 4 bytes: the bytes after its data were written"},
      {"call WritePastZKT hex:61626364 4096", "", "fault: memory block of 4 bytes: the bytes after its data were written"},
      // The reference count is the record's own: a plug-in that writes it is an over-release or
      // a leak, never a string freed twice.
      {"call StringRefsZKT hello 0", "", "fault: release of a handle that is being destroyed"},
      {"call StringRefsZKT hello 1000", "", "leaked: string \"hello\" (999 references)"},
  };
  for (const Case &c : cases) {
    CommandOutcome r = withFixture(c.args);
#if defined(ZKT_ADDRESS_SANITIZER)
    if (c.args.find("WritePast") != std::string::npos) {  // caught where it happens
      EXPECT_NE(r.status, 0) << c.args;
      EXPECT_TRUE(contains(r.err, "AddressSanitizer: use-after-poison")) << c.args << "\n" << r.err;
      continue;
    }
#endif
    EXPECT_EQ(r.status, 3) << c.args << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_TRUE(contains(r.err, c.fault)) << c.args << "\n" << r.err;
  }
}

// The length of a string, or of a folder item's path, that the host passed in and the plug-in
// raised: a later line prints what the host keeps.
TEST(RecordTruthCommand, ALaterScriptLinePrintsTheHostsWords) {
  CommandOutcome s = runScript("s = EchoStringZKT hello\nStringLengthZKT $s 1048576\nEchoStringZKT $s\n");
  EXPECT_EQ(s.status, 3) << s.err;
  EXPECT_EQ(s.out, "1: hello\n3: hello\n");
  EXPECT_TRUE(contains(s.err, "fault: string record changed: length 5 became 1048576")) << s.err;

  CommandOutcome item = runScript("f = EchoItemZKT /tmp/abc\nItemPathLengthZKT $f 1048576\nEchoItemZKT $f\n");
  EXPECT_EQ(item.status, 3) << item.err;
  EXPECT_EQ(item.out, "1: /tmp/abc\n3: /tmp/abc\n");
  EXPECT_TRUE(contains(item.err, "fault: FolderItem record changed: path length 8 became 1048576")) << item.err;
}

// The sum of lent strings changes with any one byte changed, wherever it lies (in the rounds of
// eight words or in the bytes after them), with two words swapped, and with the length.
TEST(LentStringSum, AnyChangedByteOrMovedWordChangesTheSum) {
  for (size_t size : {size_t(1), size_t(7), size_t(64), size_t(100), size_t(4096 + 13)}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 + 1);
    auto sum = [&] { return byteSum(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()); };
    const uint64_t original = sum();
    for (size_t at = 0; at < size; at += (size > 200 ? 7 : 1))
      for (char bit : {char(0x01), char(0x10), char(0x80)}) {
        bytes[at] ^= bit;
        EXPECT_NE(sum(), original) << size << " bytes, byte " << at << ", bit " << int(uint8_t(bit));
        bytes[at] ^= bit;
      }
    ASSERT_EQ(sum(), original);
    if (size >= 128) {
      std::string swapped = bytes;
      std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 64);
      EXPECT_NE(byteSum(reinterpret_cast<const unsigned char *>(swapped.data()), size), original) << "words in one lane";
    }
    EXPECT_NE(byteSum(reinterpret_cast<const unsigned char *>(bytes.data()), size - 1),
              byteSum(reinterpret_cast<const unsigned char *>((bytes.substr(0, size - 1) + '\0').data()), size))
        << "a zero byte more";
  }
}

// Every live record has a truth of its own, found only for its kind and only while it lives;
// a record too large for a chunk has one too, and a slot handed out again starts with a clear one.
TEST(HandleHeapTruth, EachLiveRecordHasItsOwnTruth) {
  HandleHeap heap;
  HandleTruth *first = nullptr, *second = nullptr, *large = nullptr;
  void *a = heap.allocate(HandleKind::String, sizeof(StringRecord), first);
  void *b = heap.allocate(HandleKind::String, sizeof(StringRecord), second);
  void *big = heap.allocate(HandleKind::Object, 200000, large);
  ASSERT_TRUE(a && b && big && first && second && large);
  EXPECT_NE(first, second);
  EXPECT_EQ(heap.truthOf(a, HandleKind::String), first);
  EXPECT_EQ(heap.truthOf(b, HandleKind::String), second);
  EXPECT_EQ(heap.truthOf(big, HandleKind::Object), large);
  EXPECT_EQ(heap.truthOf(a, HandleKind::MemoryBlock), nullptr) << "another kind";
  EXPECT_EQ(heap.truthOf(static_cast<char *>(a) + 16, HandleKind::String), nullptr) << "not a record's address";
  EXPECT_EQ(heap.truthOf(nullptr, HandleKind::String), nullptr);
  first->string.length = 42;
  EXPECT_EQ(heap.truthOf(a, HandleKind::String)->string.length, 42u);
  heap.release(a);
  heap.release(big);
  EXPECT_EQ(heap.truthOf(a, HandleKind::String), nullptr) << "a dead record";
  EXPECT_EQ(heap.truthOf(big, HandleKind::Object), nullptr);
  // Fresh slots of the chunk come first; once they are gone the released one is handed out again.
  std::vector<void *> more;
  HandleTruth *truth = nullptr;
  void *again = nullptr;
  while (again != a && more.size() < 100000) {
    again = heap.allocate(HandleKind::String, sizeof(StringRecord), truth);
    more.push_back(again);
  }
  ASSERT_EQ(again, a);
  EXPECT_EQ(truth, first);
  EXPECT_EQ(truth->string.length, 0u) << "cleared when handed out again";
}
