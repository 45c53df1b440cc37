// The shared runtime helpers: string and memory-block builders, exceptions, memory limits,
// class tests by name, variant types and the main-thread test.
#include <gtest/gtest.h>

#include <thread>

#include "plugin/plugin_entry.h"
#include "plugin/runtime_helpers.h"
#include "platform/memory.h"
#include "platform/test_controls.h"
#include "tests/support/calloc_counter.h"
#include "tests/support/host_fixture.h"

using zkthost::HandleKind;
using zkthost::Value;

// Loads the plugin into a fresh fixture host before every test, so the helpers called directly
// below run against that host's entry points. A builder's result is wrapped in a Value through
// Adopt and read back from there, while controls makes chosen host calls fail and counts the calls
// made. Tests that must change the host before the plugin loads cannot use this fixture and build
// their own host further down.
class RuntimeHelpers : public HostTest {
 protected:
  Value Adopt(REALstring s) { return Value::adopt(host.ledger(), HandleKind::String, s); }
 protected:
  void SetUp() override { loadPlugin(); }
};

TEST_F(RuntimeHelpers, UnicodeBuilderConvertsUTF16AndUTF32AndTagsEverythingElse) {
  struct Case {
    const char *name;
    std::string input;
    uint32_t encoding;
    std::string bytes;
    uint32_t tag;
  };
  // Input units are little-endian. For the case above U+FFFF, 00 F6 01 00 is 0x0001F600; its low
  // 16 bits are 0xF600, which is EF 98 80 in UTF-8. Six bytes of UTF-32 hold 6 / 4 = 1 whole unit,
  // so the last two bytes are dropped.
  const Case cases[] = {
      {"UTF-16 AB", fromHex("41 00 42 00"), 0x00000100, "AB", 0x08000100},
      {"UTF-32 A", fromHex("41 00 00 00"), 0x0C000100, "A", 0x08000100},
      {"UTF-32 with a partial unit", fromHex("41 00 00 00 42 00"), 0x0C000100, "A", 0x08000100},
      {"UTF-32 above U+FFFF keeps its low 16 bits", fromHex("00 F6 01 00"), 0x0C000100, "\xEF\x98\x80", 0x08000100},
      {"UTF-32 of three bytes makes no unit", fromHex("41 00 00"), 0x0C000100, "", 0x08000100},
      {"Mac Roman", "\xA5", 0x00000000, "\xA5", 0x00000000},
      {"no encoding", std::string("\xA5\x00", 2), 0x0000FFFF, std::string("\xA5\x00", 2), 0x0000FFFF},
      {"UTF-8", "\xC3\xA9", 0x08000100, "\xC3\xA9", 0x08000100},
  };
  for (const Case &c : cases) {
    Value s = Adopt(REALBuildUnicodeString(c.input.data(), int32_t(c.input.size()), c.encoding));
    // Three bytes of UTF-32 must still give a real, empty string here; nil is kept for input
    // without any bytes.
    ASSERT_EQ(s.type(), Value::Type::String) << c.name;
    // Compared as hex so that NUL and non-ASCII bytes show up in a failure message.
    EXPECT_EQ(hexBytes(s.bytes()), hexBytes(c.bytes)) << c.name;
    EXPECT_EQ(s.encoding(), c.tag) << c.name;
  }
}

TEST_F(RuntimeHelpers, UnicodeBuilderGivesNilForNoBytesAndWhenTheHostRefuses) {
  // Counting starts here, so the zero below covers exactly the three calls with no usable bytes:
  // they return before the host is asked for a string.
  controls.resetCounts();
  EXPECT_EQ(REALBuildUnicodeString(nullptr, 4, 0x08000100), nullptr);
  EXPECT_EQ(REALBuildUnicodeString("abc", 0, 0x08000100), nullptr);
  EXPECT_EQ(REALBuildUnicodeString("abc", -1, 0x0C000100), nullptr);
  EXPECT_EQ(controls.calls("REALBuildString"), 0);
  // Skip 0 and count -1 make every string build fail until the setting is replaced. The three
  // calls that follow take the UTF-16, UTF-32 and pass-through routes, so each has to cope with a
  // refused build.
  controls.fail(zkthost::Failure::StringBuild, 0, -1);
  EXPECT_EQ(REALBuildUnicodeString("A\0B\0", 4, 0x00000100), nullptr);
  EXPECT_EQ(REALBuildUnicodeString("A\0\0\0", 4, 0x0C000100), nullptr);
  EXPECT_EQ(REALBuildUnicodeString("A", 1, 0x00000000), nullptr);
  // A count of 0 switches the build failure off again; otherwise the nil below could not be put
  // down to the conversion.
  controls.fail(zkthost::Failure::StringBuild, 0, 0);
  controls.fail(zkthost::Failure::Conversion, 0, -1);
  EXPECT_EQ(REALBuildUnicodeString("A\0B\0", 4, 0x00000100), nullptr) << "a refused conversion gives nil";
}

// The sizes lie on both sides of the switch: 199 units and 3 stray bytes are 799 bytes and take no
// block, while 200 units are 800 bytes and take one of 2 * 200 + 4 = 404.
TEST_F(RuntimeHelpers, LongUTF32InputGoesThroughAnAllocatedBlock) {
  // Up to 799 bytes (199 units) the units go into the local buffer; from 800 bytes on into a
  // zero-filled block of 2n + 4 bytes, the only block taken.
  struct Case {
    int32_t units, extra;
    std::vector<size_t> blocks;
  };
  const Case cases[] = {
      {199, 0, {}}, {199, 3, {}}, {200, 0, {404}}, {200, 3, {404}}, {1000, 0, {2004}},
  };
  for (const Case &c : cases) {
    std::u32string text(size_t(c.units), U'x');
    // One character outside ASCII becomes two bytes in the result, so merely dropping the zero
    // bytes of each unit would not pass.
    text[0] = U'\u00E9';
    std::string input(reinterpret_cast<const char *>(text.data()), text.size() * 4);
    // Fewer than four extra bytes never make a unit: 803 / 4 is still 200, so neither the text nor
    // the block size may change.
    input.append(size_t(c.extra), 'z');
    CallocRecorder taken;
    Value s = Adopt(REALBuildUnicodeString(input.data(), int32_t(input.size()), 0x0C000100));
    EXPECT_EQ(taken.sizes, c.blocks) << input.size() << " bytes";
    EXPECT_EQ(s.bytes(), "\xC3\xA9" + std::string(size_t(c.units - 1), 'x')) << c.units << " units";
  }
}

TEST_F(RuntimeHelpers, ExceptionsByKnownAndUnknownClassNames) {
  struct Case {
    const char *className;
    const char *message;
    const char *expectedClass;
    std::string expectedMessage;
  };
  const Case cases[] = {
      {"NilObjectException", "memoryblock is nil", "NilObjectException", "memoryblock is nil"},
      {"NoSuchException", "lost", "RuntimeException", "lost"},
      {"OutOfMemoryException", nullptr, "OutOfMemoryException", ""},
      {"OutOfMemoryException", "", "OutOfMemoryException", ""},
  };
  // An unknown class name falls back to RuntimeException with the message kept, and a null message
  // reads back as an empty one. Taking the exception in each round leaves none pending for the
  // next.
  for (const Case &c : cases) {
    RaiseException(c.className, c.message, 0x00000600);
    Value e = host.takeException();
    ASSERT_EQ(e.className(), c.expectedClass);
    Value message = host.getProperty(e, "Message").result;
    EXPECT_EQ(message.bytes(), c.expectedMessage);
    // The encoding is checked only where there is text to carry it.
    if (!c.expectedMessage.empty()) {
      EXPECT_EQ(message.encoding(), 0x00000600u);
    }
  }
  // Two failures are needed, one for the named class and one for the RuntimeException fallback.
  // With only one, the fallback would still be raised.
  controls.fail(zkthost::Failure::NewInstance, 0, 2);
  RaiseException("NilObjectException", "nobody", 0x00000600);
  EXPECT_TRUE(host.takeException().isNil()) << "neither class could be made: nothing is raised";
}

TEST_F(RuntimeHelpers, MemoryBlockBuilder) {
  Value b = Value::adopt(host.ledger(), HandleKind::MemoryBlock, REALBuildMemoryblock("abc", 3));
  ASSERT_EQ(b.type(), Value::Type::MemoryBlock);
  EXPECT_EQ(REALMemoryBlockGetSize(static_cast<REALmemoryBlock>(b.handle())), 3);
  // The bytes are read by length, since the block holds exactly three and no terminator.
  EXPECT_EQ(std::string(static_cast<char *>(REALMemoryBlockGetPtr(static_cast<REALmemoryBlock>(b.handle()))), 3), "abc");

  EXPECT_EQ(REALBuildMemoryblock("abc", 0), nullptr);
  EXPECT_EQ(REALBuildMemoryblock(nullptr, 3), nullptr);
  EXPECT_TRUE(host.takeException().isNil()) << "no bytes is no failure";

  // A refused block differs from empty input: both return nil, but only this one also raises an
  // exception.
  controls.fail(zkthost::Failure::MemoryBlock);
  EXPECT_EQ(REALBuildMemoryblock("abc", 3), nullptr);
  Value e = host.takeException();
  EXPECT_EQ(e.className(), "OutOfMemoryException");
  EXPECT_EQ(host.getProperty(e, "Message").result.bytes(), "Failed to allocate memory for memoryblock.");
}

TEST_F(RuntimeHelpers, MemoryLimits) {
  // Negative sizes and sizes from 2^31 up, one more than the largest signed 32-bit value, are
  // refused with null.
  EXPECT_EQ(AllocateClearMemory(-1), nullptr);
  EXPECT_EQ(AllocateClearMemory(int64_t(1) << 31), nullptr);
  auto *block = static_cast<uint8_t *>(AllocateClearMemory(64));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(block), 64), std::string(64, '\0'));
  // The block arrives zeroed, so a byte is dirtied first; otherwise ClearMemory could do nothing
  // and still pass.
  block[0] = 1;
  ClearMemory(block, 64);
  EXPECT_EQ(block[0], 0);
  FreeMemoryNow(block);
  FreeMemoryNow(nullptr);

  EXPECT_EQ(allocateHandle(-1), nullptr);
  EXPECT_EQ(allocateHandle(int64_t(1) << 31), nullptr);
  EXPECT_EQ(getHandleSize(nullptr), 0);
  EXPECT_EQ(lockHandle(nullptr), nullptr);

  // Sizes below 0x7FFFFFF1 keep the block (the stand-in may not provide them: the size read
  // back tells); 0x7FFFFFF1 and negative sizes dispose of it.
  ZKTPlatformSetMemoryLimit(1 << 20);
  struct Case {
    int64_t size;
    bool kept;
    int64_t sizeAfter;
  };
  // For 0x7FFFFFF0 the block survives with its old 16 bytes, because the size passes the check but
  // cannot be provided under the memory limit. 2^32 is there because cutting it to 32 bits would
  // give 0, a size that keeps the block.
  const Case cases[] = {{0, true, 0},           {100, true, 100},      {0x7FFFFFF0, true, 16},
                        {0x7FFFFFF1, false, 0}, {-1, false, 0},        {int64_t(1) << 32, false, 0}};
  for (const Case &c : cases) {
    Handle h = allocateHandle(16);
    ASSERT_NE(h, nullptr);
    // Read after the allocation, so a disposed block shows as one fewer.
    size_t live = ZKTPlatformLiveHandles();
    Handle after = resizeHandle(h, c.size);
    EXPECT_EQ(after != nullptr, c.kept) << c.size;
    EXPECT_EQ(getHandleSize(after), c.sizeAfter) << c.size;
    EXPECT_EQ(ZKTPlatformLiveHandles(), c.kept ? live : live - 1) << c.size;
    // When the result is null, resizeHandle has already disposed of h, so h must not be freed
    // again.
    if (after) freeHandle(after);
  }
  EXPECT_EQ(ZKTPlatformLiveHandles(), 0u);
}

TEST_F(RuntimeHelpers, LockedHandleGivesItsBytes) {
  Handle h = allocateHandle(8);
  auto *bytes = static_cast<char *>(lockHandle(h));
  ASSERT_EQ(bytes, *h);
  memcpy(bytes, "abcdefgh", 8);
  unlockHandle(h);
  // The block may move when it grows, so the bytes are read through *h afterwards and the earlier
  // pointer is no longer used.
  h = resizeHandle(h, 9000);
  EXPECT_EQ(std::string(*h, 8), "abcdefgh") << "resizing keeps the contents";
  freeHandle(h);
}

TEST_F(RuntimeHelpers, ClassTestsByName) {
  Value e = host.newObject("NilObjectException");
  // A class matches its own name and that of an ancestor, but not a sibling's. Unknown and empty
  // names, and a nil object, give false.
  EXPECT_TRUE(REALObjectIsA(static_cast<REALobject>(e.handle()), "RuntimeException"));
  EXPECT_TRUE(REALObjectIsA(static_cast<REALobject>(e.handle()), "NilObjectException"));
  EXPECT_FALSE(REALObjectIsA(static_cast<REALobject>(e.handle()), "OutOfMemoryException"));
  EXPECT_FALSE(REALObjectIsA(static_cast<REALobject>(e.handle()), "Unknown"));
  EXPECT_FALSE(REALObjectIsA(static_cast<REALobject>(e.handle()), ""));
  EXPECT_FALSE(REALObjectIsA(nullptr, "Object"));
}

TEST_F(RuntimeHelpers, VariantTypeComesFromTheHostsVarTypeLoadedOnce) {
  Value number = host.boxVariant(Value::integer(3));
  Value array = host.newArray(zkthost::ArrayElement::Object, {});
  // Reset after the two objects are made, so that the single load counted below belongs to the
  // three GetVariantType calls.
  controls.resetCounts();
  EXPECT_EQ(GetVariantType(static_cast<REALobject>(number.handle())), 2);
  EXPECT_EQ(GetVariantType(static_cast<REALobject>(array.handle())), 0x1009);
  EXPECT_EQ(GetVariantType(nullptr), 0);
  EXPECT_EQ(controls.calls("REALLoadGlobalMethod"), 1);
}

TEST(RuntimeHelpersOnOlderHosts, VariantTypeFallsBackToTheTypeProperty) {
  zkthost::Host host;
  zkthost::HostControls controls(host);
  // Has to come before the plugin is loaded, which is why this test makes its own host.
  controls.withhold("REALLoadGlobalMethod");
  host.loadInProcess(reinterpret_cast<zkthost::Host::PluginMain>(&REALPluginMain));
  {
    Value number = host.boxVariant(Value::number(2.5));
    Value plain = host.newObject("Object");
    EXPECT_EQ(GetVariantType(static_cast<REALobject>(number.handle())), 5);
    EXPECT_EQ(GetVariantType(static_cast<REALobject>(plain.handle())), 0) << "no Type property: 0";
    EXPECT_EQ(controls.lookups("REALLoadGlobalMethod"), 2) << "looked for again on every call";
  }
  // Checked outside the inner block, once the Values made there have been released; inside it they
  // would still be counted as held.
  EXPECT_TRUE(host.leaks().empty()) << host.ledgerReport();
}

// A VarType method the host does not hand out on the first call is looked for on the next, and
// once found it is kept: the third call looks for nothing.
TEST(RuntimeHelpersOnOlderHosts, VariantTypeMethodIsLookedForAgainUntilFound) {
  zkthost::Host host;
  zkthost::HostControls controls(host);
  controls.answerNullFirst("REALLoadGlobalMethod", 1);
  host.loadInProcess(reinterpret_cast<zkthost::Host::PluginMain>(&REALPluginMain));
  {
    Value number = host.boxVariant(Value::number(2.5));
    auto *variant = static_cast<REALobject>(number.handle());
    EXPECT_EQ(GetVariantType(variant), 5) << "read from the Type property";
    // Lookups count requests for the entry point by name, calls count its use. Here there is one
    // request, answered with null, and hence no use. It also shows that loading the plugin does
    // not look for it.
    EXPECT_EQ(controls.lookups("REALLoadGlobalMethod"), 1);
    EXPECT_EQ(controls.calls("REALLoadGlobalMethod"), 0);
    EXPECT_EQ(controls.calls("REALGetPropValueInt"), 1);
    EXPECT_EQ(GetVariantType(variant), 5) << "from the method the second call found";
    EXPECT_EQ(controls.lookups("REALLoadGlobalMethod"), 2);
    EXPECT_EQ(controls.calls("REALLoadGlobalMethod"), 1);
    EXPECT_EQ(controls.calls("REALGetPropValueInt"), 1) << "the property is not read again";
    EXPECT_EQ(GetVariantType(variant), 5);
    EXPECT_EQ(controls.lookups("REALLoadGlobalMethod"), 2);
    EXPECT_EQ(controls.calls("REALLoadGlobalMethod"), 1) << "kept once found";
  }
  EXPECT_TRUE(host.leaks().empty() && host.faults().empty()) << host.ledgerReport();
}

TEST(RuntimeHelpersThreads, MainThreadIsTheInitialThread) {
  EXPECT_TRUE(isMainThread());
  // Starts as true so that the test fails if the thread never writes it. The join comes before the
  // read, so the two threads never touch it at once.
  bool other = true;
  std::thread([&] { other = isMainThread(); }).join();
  EXPECT_FALSE(other);
}
