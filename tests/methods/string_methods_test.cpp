// The string and memory-block methods, called as script code calls them: by declaration through
// the host, on every reading route, with failures injected where the host can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <random>

#include "methods/string_methods.h"
#include "tests/support/host_fixture.h"

using zkthost::Failure;
using zkthost::Value;

namespace {
std::string Repeat(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = char('A' + i % 26);
  return s;
}
}  // namespace

class StringMethods : public HostTest, public ::testing::WithParamInterface<double> {
 protected:
  void SetUp() override {
    host.setVersion(GetParam());
    loadPlugin();
  }
  Value call(const char *name, std::vector<Value> args) {
    zkthost::CallResult r = host.call(name, args);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.exception.isNil()) << name << " raised " << r.exception.className();
    return r.result;
  }
  Value mem(std::string_view bytes) { return host.memoryBlock(bytes); }
  static std::string blockBytes(const Value &b) {
    auto *record = static_cast<zkthost::MemoryBlockRecord *>(b.handle());
    return std::string(reinterpret_cast<const char *>(record->data), size_t(record->size));
  }
};

INSTANTIATE_TEST_SUITE_P(Versions, StringMethods, ::testing::Values(0.0, 2012.5, 2013.0),
                         [](const auto &info) { return std::string("v").append(std::to_string(int(info.param * 10))); });

TEST_P(StringMethods, HashFoldsCaseAndReadsAtMost255Bytes) {
  struct Case {
    Value s;
    uint32_t hash;
  };
  std::vector<Case> cases;
  cases.push_back({str("abc"), 4915});
  cases.push_back({str("ABC"), 4915});
  cases.push_back({str("a"), 113});
  cases.push_back({str(""), 1});
  cases.push_back({Value(), 1});
  for (const Case &c : cases) EXPECT_EQ(call("GetHash32ZKT", {c.s}).asInteger(), c.hash) << c.s.bytes();

  std::string long300 = Repeat(300);
  int64_t h300 = call("GetHash32ZKT", {str(long300)}).asInteger();
  EXPECT_EQ(h300, call("GetHash32ZKT", {str(long300.substr(0, 255))}).asInteger());
  EXPECT_NE(h300, call("GetHash32ZKT", {str(long300.substr(0, 254))}).asInteger());
  // Bytes as stored: the same text in two encodings hashes differently.
  EXPECT_NE(call("GetHash32ZKT", {str("\xC3\xA9")}).asInteger(), call("GetHash32ZKT", {str("\x8E", 0)}).asInteger());
}

// The fold is the C library's tolower as the process's locale defines it: under a Latin-1 locale
// the letters with diacritics fold too, in the C locale they do not.
class HashUnderALocale : public HostTest {
 protected:
  void SetUp() override {
    setenv("LOCPATH", ZKT_TEST_LOCALES, 1);
    loadPlugin();
  }
  void TearDown() override {
    setlocale(LC_CTYPE, "C");
    HostTest::TearDown();
  }
  int64_t hash(const std::string &bytes) {
    zkthost::CallResult r = host.call("GetHash32ZKT", {str(bytes, 0x0000FFFF)});
    EXPECT_TRUE(r.ok()) << r.error;
    return r.result.asInteger();
  }
};

TEST_F(HashUnderALocale, BytesAboveAsciiFoldAsTheLocaleSays) {
  struct Case {
    const char *bytes;
    int64_t latin1, c;  // the hash under de_DE.ISO-8859-1 and under C
  };
  const Case cases[] = {
      {"\xC4", 244, 212},            // A with diaeresis folds to E4 under Latin-1 only
      {"\xE4", 244, 244},            // already small
      {"\xC4\xD6\xDC", 13900, 16236},  // three capitals with diaeresis
      {"\xE4\xF6\xFC", 13900, 13900},
      {"abc", 4915, 4915},
      {"ABC", 4915, 4915},
      {"\xD7", 0x10 ^ 0xD7, 0x10 ^ 0xD7},  // the multiplication sign has no small form
  };
  ASSERT_NE(setlocale(LC_CTYPE, "de_DE.ISO-8859-1"), nullptr) << "the test locale was not made";
  for (const Case &c : cases) EXPECT_EQ(hash(c.bytes), c.latin1) << hexBytes(c.bytes) << " under Latin-1";
  ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
  for (const Case &c : cases) EXPECT_EQ(hash(c.bytes), c.c) << hexBytes(c.bytes) << " under C";
}

// The hash as its definition gives it, one byte at a time: start with the count plus one, then
// for each byte rotate left by three and combine the byte as tolower folds it.
uint32_t SerialHash(const std::string &bytes) {
  const size_t n = std::min<size_t>(bytes.size(), 255);
  uint32_t h = uint32_t(n) + 1;
  for (size_t i = 0; i < n; ++i) {
    h = (h << 3) | (h >> 29);
    h ^= uint32_t(tolower(static_cast<unsigned char>(bytes[i])));
  }
  return h;
}

// Random bytes of every length from 0 to 300, drawn from all 256 values and from ASCII alone,
// under the C locale, a Latin-1 one (its fold differs above 0x7F) and a Turkish one (its fold
// differs within ASCII: I folds to the dotless small i).
TEST_F(HashUnderALocale, EveryLengthHashesAsTheSerialDefinition) {
  std::mt19937 random(20);
  std::vector<std::string> inputs;
  for (int top : {255, 127}) {
    std::uniform_int_distribution<int> byte(0, top);
    for (size_t n = 0; n <= 300; ++n) {
      std::string bytes(n, '\0');
      for (char &b : bytes) b = char(byte(random));
      inputs.push_back(bytes);
    }
  }
  const char *locales[] = {"C", "de_DE.ISO-8859-1", "tr_TR.ISO-8859-9"};
  for (const char *locale : locales) {
    ASSERT_NE(setlocale(LC_CTYPE, locale), nullptr) << "the test locale " << locale << " was not made";
    for (const std::string &bytes : inputs)
      ASSERT_EQ(hash(bytes), SerialHash(bytes)) << bytes.size() << " bytes under " << locale << ": " << hexBytes(bytes);
  }
  // Each locale's fold matters: for bytes above 0x7F, and for the letter I within ASCII.
  std::vector<uint32_t> above, letterI;
  for (const char *locale : locales) {
    ASSERT_NE(setlocale(LC_CTYPE, locale), nullptr);
    above.push_back(SerialHash("\xC4\xD6\xDC"));
    letterI.push_back(SerialHash("I"));
  }
  EXPECT_NE(above[0], above[1]);
  EXPECT_EQ(letterI[0], letterI[1]);
  EXPECT_NE(letterI[0], letterI[2]);
}

TEST_P(StringMethods, ExclusiveOrUsesTheLowByteAndGivesUntaggedBytes) {
  struct Case {
    std::string in;
    int64_t v;
    std::string out;
  };
  const Case cases[] = {
      {"abc", 32, "ABC"},
      {"abc", 288, "ABC"},
      {"abc", 0, "abc"},
      {"abcdefgh", -1, "\x9E\x9D\x9C\x9B\x9A\x99\x98\x97"},
      {std::string("\0\x01", 2), 1, std::string("\x01\0", 2)},
  };
  for (const Case &c : cases) {
    Value r = call("BitwiseXORStringBytesZKT", {str(c.in, 0x08000100), Value::integer(c.v)});
    EXPECT_EQ(hexBytes(r.bytes()), hexBytes(c.out)) << c.in << " ^ " << c.v;
    EXPECT_EQ(r.encoding(), 0x0000FFFFu);
  }
  EXPECT_TRUE(call("BitwiseXORStringBytesZKT", {str(""), Value::integer(5)}).isNil());
  EXPECT_TRUE(call("BitwiseXORStringBytesZKT", {Value(), Value::integer(5)}).isNil());
  std::string odd = Repeat(4097);
  Value once = call("BitwiseXORStringBytesZKT", {str(odd), Value::integer(0x5A)});
  EXPECT_EQ(call("BitwiseXORStringBytesZKT", {once, Value::integer(0x5A)}).bytes(), odd) << "twice gives it back";
}

// Every length from 1 to 40, those around the 256 and 512 bytes that the widest unrolled word loop
// takes in one and two rounds, and a long odd one, with the text at two different places within
// 16 bytes: the host's own storage, and the copy that the string-data fallback makes.
class ExclusiveOrPlacement : public HostTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Routes, ExclusiveOrPlacement, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Fallback" : "HostStorage"); });

TEST_P(ExclusiveOrPlacement, EveryLengthGivesEveryByteCombined) {
  if (GetParam()) controls.withhold("PluginGetStringData");
  loadPlugin();
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 40; ++n) lengths.push_back(n);
  for (size_t n = 250; n <= 275; ++n) lengths.push_back(n);
  for (size_t n = 505; n <= 530; ++n) lengths.push_back(n);
  lengths.push_back(4099);
  for (size_t n : lengths) {
    std::string in(n, '\0'), out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
      in[i] = char(i * 7 + 1);
      out[i] = char((i * 7 + 1) ^ 0xA5);
    }
    zkthost::CallResult r = host.call("BitwiseXORStringBytesZKT", {str(in, 0x0000FFFF), Value::integer(0x3A5)});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(hexBytes(r.result.bytes()), hexBytes(out)) << n;
  }
  EXPECT_EQ(controls.calls("StringGetCString") > 0, GetParam());
}

// The word loop's version is chosen on the first call that combines words, by the processor's
// features: the 32-byte one exactly where the compiler's runtime probe of this test program finds
// AVX2 usable, and the result is the same either way.
class ExclusiveOrVersion : public HostTest {};

TEST_F(ExclusiveOrVersion, WideWhereTheProcessorHasAvx2) {
  loadPlugin();
  std::string in(1000, '\0'), out(1000, '\0');
  for (size_t i = 0; i < in.size(); ++i) {
    in[i] = char(i * 13 + 5);
    out[i] = char((i * 13 + 5) ^ 0x3C);
  }
  zkthost::CallResult r = host.call("BitwiseXORStringBytesZKT", {str(in, 0x0000FFFF), Value::integer(0x3C)});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(hexBytes(r.result.bytes()), hexBytes(out));
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  EXPECT_EQ(XorUsesWideVectors(), __builtin_cpu_supports("avx2") != 0);
#else
  EXPECT_FALSE(XorUsesWideVectors());
#endif
}

TEST_P(StringMethods, FourCharacterCodes) {
  struct Case {
    int64_t value;
    std::string bytes;
    uint32_t tag;
  };
  const Case cases[] = {
      {0x54455854, "TEXT", 0x600},
      {0, std::string(4, '\0'), 0x600},
      {int32_t(0xA5000000), std::string("\xA5\0\0\0", 4), 0},
      {-1, "\xFF\xFF\xFF\xFF", 0},
  };
  for (const Case &c : cases) {
    Value s = call("StringFromOSTypeZKT", {Value::integer(c.value)});
    EXPECT_EQ(hexBytes(s.bytes()), hexBytes(c.bytes));
    EXPECT_EQ(s.encoding(), c.tag);
  }
  struct Back {
    Value s;
    uint32_t code;
  };
  std::vector<Back> back;
  back.push_back({str("TEXT"), 0x54455854});
  back.push_back({str("ab"), 0x61622020});
  back.push_back({str(""), 0x20202020});
  back.push_back({Value(), 0x20202020});
  back.push_back({str("ABCDE"), 0x41424344});
  back.push_back({str("\xC3\xBF"), 0xD8202020});  // U+00FF is D8 in Mac Roman
  for (const Back &b : back)
    EXPECT_EQ(uint32_t(call("OSTypeFromStringZKT", {b.s}).asInteger()), b.code) << hexBytes(b.s.bytes());
  controls.fail(Failure::StringBuild);
  EXPECT_TRUE(call("StringFromOSTypeZKT", {Value::integer(1)}).isNil());
}

TEST_P(StringMethods, EncodingTagsAreReadAndSetInPlace) {
  Value s = str("abc", 0x08000100);
  EXPECT_EQ(call("GetEncodingOfStringZKT", {s}).asInteger(), 0x08000100);
  call("SetEncodingOfStringZKT", {s, Value::integer(0x600)});
  EXPECT_EQ(call("GetEncodingOfStringZKT", {s}).asInteger(), 0x600);
  EXPECT_EQ(s.encoding(), 0x600u) << "the very same handle is retagged";
  EXPECT_EQ(s.bytes(), "abc");
}

TEST_P(StringMethods, ClonesAreNewHandlesWithTheSameBytesAndTag) {
  Value s = str("\xC3\xA9", 0x08000100);
  Value c = call("CloneStringZKT", {s});
  EXPECT_NE(c.handle(), s.handle());
  EXPECT_EQ(c.bytes(), s.bytes());
  EXPECT_EQ(c.encoding(), 0x08000100u);
  Value wide = str(std::string("\xE9\0", 2), 0x00000100);
  Value fromWide = call("CloneStringZKT", {wide});
  EXPECT_EQ(fromWide.bytes(), "\xC3\xA9");
  EXPECT_EQ(fromWide.encoding(), 0x08000100u);
  EXPECT_TRUE(call("CloneStringZKT", {Value()}).isNil());
  EXPECT_TRUE(call("CloneStringZKT", {str("")}).isNil());
}

TEST_P(StringMethods, StringsAndMemoryBlocks) {
  Value b = call("StringToMemoryBlockZKT", {str("abc")});
  ASSERT_EQ(b.type(), Value::Type::MemoryBlock);
  EXPECT_EQ(blockBytes(b), "abc");
  EXPECT_TRUE(call("StringToMemoryBlockZKT", {str("")}).isNil());
  EXPECT_TRUE(call("StringToMemoryBlockZKT", {Value()}).isNil());

  Value s = call("MemoryBlockToStringZKT", {mem(std::string("\0A", 2))});
  EXPECT_EQ(hexBytes(s.bytes()), "00 41");
  EXPECT_EQ(s.encoding(), 0x0000FFFFu);
  EXPECT_TRUE(call("MemoryBlockToStringZKT", {mem("")}).isNil());
  EXPECT_TRUE(call("MemoryBlockToStringZKT", {Value()}).isNil());

  struct Case {
    int64_t len;
    std::optional<std::string> out;  // nothing: nil, the empty string
  };
  const Case cases[] = {{2, "ab"}, {4, "abcd"}, {0, std::nullopt}, {-5, std::nullopt}, {100, "abcd"},
                        {1, "a"}};
  for (const Case &c : cases) {
    Value r = call("MemoryBlockToStringWithLengthZKT", {mem("abcd"), Value::integer(c.len)});
    if (!c.out) {
      EXPECT_TRUE(r.isNil()) << c.len;
      continue;
    }
    ASSERT_FALSE(r.isNil()) << c.len;
    EXPECT_EQ(r.bytes(), *c.out) << c.len;
    EXPECT_EQ(r.encoding(), 0x0000FFFFu);
  }
}

// A host that cannot tell a block's size: the length asked for is trusted, as on the hosts that
// never offered the service, rather than cut to the 0 that the missing service stands for.
TEST_P(StringMethods, WithoutTheBlockSizeServiceTheLengthAskedForIsRead) {
  controls.withhold("memoryBlockGetSize");
  Value source = mem("abcd");
  Value s = call("MemoryBlockToStringWithLengthZKT", {source, Value::integer(3)});
  EXPECT_EQ(s.bytes(), "abc");
  EXPECT_EQ(s.encoding(), 0x0000FFFFu);
  Value clone = call("CloneMemoryBlockWithLengthZKT", {source, Value::integer(3)});
  ASSERT_EQ(clone.type(), Value::Type::MemoryBlock);
  EXPECT_EQ(blockBytes(clone), "abc");
  // Without a size, the whole-block methods see an empty block.
  EXPECT_TRUE(call("MemoryBlockToStringZKT", {source}).isNil());
  EXPECT_EQ(blockBytes(call("CloneMemoryBlockZKT", {source})), "");
}

TEST_P(StringMethods, MemoryBlockClones) {
  Value source = mem("wxyz");
  Value whole = call("CloneMemoryBlockZKT", {source});
  EXPECT_NE(whole.handle(), source.handle());
  EXPECT_EQ(blockBytes(whole), "wxyz");
  EXPECT_EQ(blockBytes(call("CloneMemoryBlockZKT", {mem("")})), "");
  EXPECT_TRUE(call("CloneMemoryBlockZKT", {Value()}).isNil());

  struct Case {
    int64_t len;
    std::string out;
  };
  // Past the source's end the clone is zero-filled; nothing is read beyond the source.
  for (Case c : {Case{2, "wx"}, Case{4, "wxyz"}, Case{0, ""}, Case{7, std::string("wxyz\0\0\0", 7)}}) {
    Value r = call("CloneMemoryBlockWithLengthZKT", {source, Value::integer(c.len)});
    ASSERT_EQ(r.type(), Value::Type::MemoryBlock) << c.len;
    EXPECT_EQ(hexBytes(blockBytes(r)), hexBytes(c.out)) << c.len;
  }
  EXPECT_TRUE(call("CloneMemoryBlockWithLengthZKT", {source, Value::integer(-1)}).isNil());
  EXPECT_TRUE(call("CloneMemoryBlockWithLengthZKT", {Value(), Value::integer(3)}).isNil());
}

TEST_P(StringMethods, BlocksTheHostCannotMake) {
  controls.fail(Failure::MemoryBlock, 0, -1);
  zkthost::CallResult r = host.call("StringToMemoryBlockZKT", {str("abc")});
  EXPECT_TRUE(r.result.isNil());
  ASSERT_EQ(r.exception.className(), "OutOfMemoryException");
  EXPECT_EQ(host.getProperty(r.exception, "Message").result.bytes(), "Failed to allocate memory for memoryblock.");
  // The clones report the failure only by their nil result.
  for (const char *name : {"CloneMemoryBlockZKT", "CloneMemoryBlockWithLengthZKT"}) {
    std::vector<Value> args{mem("abc")};
    if (std::string(name).find("Length") != std::string::npos) args.push_back(Value::integer(2));
    zkthost::CallResult clone = host.call(name, args);
    EXPECT_TRUE(clone.result.isNil()) << name;
    EXPECT_TRUE(clone.exception.isNil()) << name;
  }
}
