// Reading bencoded values (torrent metainfo). A value is parsed once from a
// buffer and then walked: dictionaries by key, lists by index, texts and
// integers read out. Every failure is a std::runtime_error whose text starts
// with "bencode: " and says what was wrong, so callers can pass it on as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace libtorrent {
struct bdecode_node;
}

class TBXBencode {
 public:
  enum class Type { Dictionary, List, Text, Integer };

  // Lists and dictionaries nested deeper than this are refused rather than
  // followed.
  static constexpr int kMaxDepth = 100;

  // Parses the one value that fills the buffer exactly: malformed bencode,
  // nesting beyond kMaxDepth and bytes after the value are refused. The value
  // refers to the buffer, which must outlive it and every value taken from it.
  static TBXBencode parse(const void* data, size_t length);

  Type type() const;
  bool isDictionary() const { return type() == Type::Dictionary; }
  bool isList() const { return type() == Type::List; }
  bool isText() const { return type() == Type::Text; }
  bool isInteger() const { return type() == Type::Integer; }

  // False also when this is no dictionary.
  bool hasKey(std::string_view key) const;
  // Throws when this is no dictionary or the key is missing.
  TBXBencode getKey(std::string_view key) const;
  // Each throws when the value has another type.
  std::string asString() const;
  int64_t asValue() const;
  size_t listSize() const;
  // Throws also when i is past the end.
  TBXBencode listAt(size_t i) const;

  // The value's own bytes as they stand in the parsed buffer.
  std::string_view encoded() const;
  // The value written again in the one canonical form: dictionary keys in
  // byte order (of keys given twice, the first, which getKey finds), integers
  // without leading zeros or a negative zero, texts with a plain length. Two
  // writings of one value give the same bytes.
  std::string canonical() const;

  ~TBXBencode();
  TBXBencode(const TBXBencode&);
  TBXBencode& operator=(const TBXBencode&);

 private:
  struct Tree;
  TBXBencode(std::shared_ptr<const Tree> tree, std::unique_ptr<libtorrent::bdecode_node> node);
  void expect(Type t, const char* what) const;

  std::shared_ptr<const Tree> tree_;  // keeps the parsed tokens alive for child values
  std::unique_ptr<libtorrent::bdecode_node> node_;
};
