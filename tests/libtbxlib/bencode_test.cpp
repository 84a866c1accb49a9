/*
 * Tests TBXBencode by parsing byte strings and checking the parsed tree: typed reads, the bytes
 * each value was written with, a canonical re-encoding, copies that outlive the value they came
 * from, and the runtime_error messages for malformed input and wrong reads. parseError turns a
 * refusal into its message, so the table-driven cases can match a reason by substring.
 */
#include "bencode.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TBXBencode parse(const std::string& s) { return TBXBencode::parse(s.data(), s.size()); }

// Returns the message of the runtime_error the parse raises, or an empty string when the text
// parses; an empty result then fails any case that expects the "bencode: " prefix.
std::string parseError(const std::string& s) {
  try {
    parse(s);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(Bencode, ReadsEveryTypeAndKeepsTheValuesOwnBytes) {
  // Keys out of order: the value's bytes stay as written, not re-sorted.
  const std::string text = "d1:zi-42e1:al3:abci7ee1:md1:k0:ee";
  const TBXBencode root = parse(text);
  ASSERT_TRUE(root.isDictionary());
  EXPECT_EQ(root.encoded(), text);
  EXPECT_EQ(root.getKey("z").asValue(), -42);
  const TBXBencode list = root.getKey("a");
  ASSERT_EQ(list.listSize(), 2u);
  EXPECT_EQ(list.listAt(0).asString(), "abc");
  EXPECT_EQ(list.listAt(1).asValue(), 7);
  // A nested value's encoded() is its own slice of the input: the list begins at "l" and ends at
  // its matching "e", so it spans the 10 bytes "l3:abci7ee".
  EXPECT_EQ(list.encoded(), "l3:abci7ee");
  EXPECT_EQ(root.getKey("m").encoded(), "d1:k0:e");
  EXPECT_EQ(root.getKey("m").getKey("k").asString(), "");
  EXPECT_TRUE(root.hasKey("m"));
  EXPECT_FALSE(root.hasKey("n"));
  EXPECT_FALSE(list.hasKey("a"));  // no dictionary: no keys, no throw
}

TEST(Bencode, CanonicalFormSortsKeysAndNormalisesNumbers) {
  // Each case pairs an accepted text with its canonical form: "i-007e" loses its zeros to become
  // "i-7e", "i-0e" loses the sign of zero, and the length prefix "03:" becomes "3:".
  struct Case {
    std::string text, canonical;
  } cases[] = {
      {"d1:zi-42e1:al3:abci7ee1:md1:k0:ee", "d1:al3:abci7ee1:md1:k0:e1:zi-42ee"},
      {"i03e", "i3e"},
      {"i-0e", "i0e"},
      {"i-007e", "i-7e"},
      {"i000e", "i0e"},
      {"i-9223372036854775808e", "i-9223372036854775808e"},
      {"03:abc", "3:abc"},
      // Keys compare as bytes; of a key given twice the first stays.
      {std::string("d1:\xff") + "i1e1:Ai2e1:bi3e1:bi4ee", std::string("d1:Ai2e1:bi3e1:\xff") + "i1ee"},
      {"l" "d1:bi0e1:ai0ee" "le" "e", "l" "d1:ai0e1:bi0ee" "le" "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TBXBencode value = parse(c.text);
    EXPECT_EQ(value.canonical(), c.canonical);
    // Parsing the canonical text and canonicalising it again must change nothing, so the canonical
    // form is a fixed point.
    EXPECT_EQ(parse(c.canonical).canonical(), c.canonical);
  }
  // canonical() of a nested value covers that value alone: keys "b","a" are sorted to "a","b" and
  // "i01e" is reduced to "i1e".
  EXPECT_EQ(parse("d1:md1:bi01e1:ai2eee").getKey("m").canonical(), "d1:ai2e1:bi1ee");
}

TEST(Bencode, TextsMayHoldAnyByte) {
  // The length constructor keeps the NUL, so the 10-byte input holds a 3-byte text read by its
  // length prefix rather than up to a terminator.
  const std::string text("d1:k3:a\0be", 10);
  EXPECT_EQ(parse(text).getKey("k").asString(), std::string("a\0b", 3));
}

TEST(Bencode, ValuesOutliveTheValueTheyCameFrom) {
  const std::string text = "d4:infod4:name1:xee";
  // The parse result in the lambda is a temporary that is gone before name is read, so reading "x"
  // later shows name does not depend on it.
  TBXBencode name = [&] { return parse(text).getKey("info").getKey("name"); }();
  TBXBencode copy = name;
  const std::string one = "i1e";
  // Reassigning name must leave copy reading "x", so the two do not alias one another.
  name = parse(one);
  EXPECT_EQ(copy.asString(), "x");
  EXPECT_EQ(name.asValue(), 1);
}

TEST(Bencode, MalformedInputIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"empty", "", "no data"},
      {"cut dictionary", "d1:a", "at byte"},
      {"cut text", "5:abc", "at byte"},
      {"text longer than the buffer", "d4:info999999:xe", "at byte"},
      {"no value", "x", "at byte"},
      {"integer without end", "i12", "at byte"},
      {"integer of letters", "i1x2e", "at byte"},
      {"key that is no text", "di1ei2ee", "at byte"},
      {"garbage after the value", "d1:ai1eeXYZ", "garbage after the value at byte 8"},
      {"second value", "i1ei2e", "garbage after the value at byte 3"},
      {"too deep", std::string(TBXBencode::kMaxDepth + 1, 'l') + std::string(TBXBencode::kMaxDepth + 1, 'e'),
       "at byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = parseError(c.text);
    // rfind at position 0 checks that the message starts with "bencode: ".
    EXPECT_EQ(error.rfind("bencode: ", 0), 0u) << error;
    // Most reasons only need "at byte", while the garbage cases pin the offset: "d1:ai1ee" is 8
    // bytes, so "XYZ" starts at byte 8, and "i1e" is 3 bytes, so the second value starts at byte
    // 3.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // kMaxDepth nested lists are the deepest accepted input; the table above shows that one level
  // more is refused.
  const std::string deepest = std::string(TBXBencode::kMaxDepth, 'l') + std::string(TBXBencode::kMaxDepth, 'e');
  EXPECT_TRUE(parse(deepest).isList());
}

TEST(Bencode, WrongTypesAndMissingKeysAreRefused) {
  // Key c holds a 20-digit number beyond int64, and key d holds exactly INT64_MIN.
  const std::string text = "d1:ai1e1:bl1:xe1:ci99999999999999999999e1:di-9223372036854775808ee";
  const TBXBencode root = parse(text);
  const auto errorOf = [](auto f) -> std::string {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(errorOf([&] { root.getKey("e"); }), "bencode: key \"e\" missing");
  EXPECT_EQ(errorOf([&] { root.getKey("a").asString(); }),
            "bencode: the value read as text is an integer, not a text");
  EXPECT_EQ(errorOf([&] { root.getKey("b").asValue(); }),
            "bencode: the value read as integer is a list, not an integer");
  EXPECT_EQ(errorOf([&] { root.getKey("b").getKey("x"); }),
            "bencode: the value searched for a key is a list, not a dictionary");
  EXPECT_EQ(errorOf([&] { root.listSize(); }), "bencode: the value read as list is a dictionary, not a list");
  EXPECT_EQ(errorOf([&] { root.getKey("b").listAt(1); }), "bencode: list index 1 past the end");
  // The parse accepted the oversized integer, so its range is enforced only when asValue reads it.
  EXPECT_EQ(errorOf([&] { root.getKey("c").asValue(); }), "bencode: integer 99999999999999999999 out of range");
  EXPECT_EQ(root.getKey("d").asValue(), INT64_MIN);
}

}  // namespace
