// One metadata search: an id, the class of directory objects it looks at, and
// conditions on the elements ("<TAG>text</TAG>") of an object's info text.
// An object matches when every condition holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "objid.h"

class TBXBaseDirectoryObject;

class TBXMSQuery {
 public:
  // The numbers travel in the query chunk and are the client API's.
  enum OperandType : uint32_t {
    OP_CONTAINS = 0,       // the value occurs in the tag text
    OP_GREATER = 1,        // numeric comparisons, single precision
    OP_LESS = 2,
    OP_GREATER_EQUAL = 3,
    OP_LESS_EQUAL = 4,
    OP_NOT_EQUAL = 5,      // character by character
    OP_EQUAL = 6,
  };

  // The empty tag stands for the whole info text; "POMID" for the object's
  // instance number in this process.
  struct TBXMSQueryPart {
    std::wstring tag;    // upper-cased
    std::wstring value;  // upper-cased
    uint32_t operand = OP_CONTAINS;
  };
  using PartList = std::vector<TBXMSQueryPart>;

  // No parts, any class, a random id.
  TBXMSQuery();

  const TBXOBJID& getId() const { return id; }
  const std::string& getClassSet() const { return classSet; }
  const PartList& getParts() const { return parts; }
  // Empty means any class; the search service applies it, match does not.
  void setClassSet(const std::string& className) { classSet = className; }

  // Appends a condition, tag and value upper-cased (ASCII letters only). The
  // operand is kept as given: one above OP_EQUAL never holds. Always true.
  bool addPart(const std::wstring& tag, uint32_t operand, const std::wstring& value);

  // "(TAG * VALUE) " per part, "VALUE " for the empty tag; operands are not shown.
  std::wstring toString() const;
  // toString as UTF-8 with control characters shown as \xNN: the form to log,
  // since tags and values come from clients and peers.
  std::string toLogString() const;

  // Whether every part holds on the info text of the object (which is used
  // only for "POMID" parts and may then not be null). Safe to call from
  // several threads at once while nobody changes the query.
  bool match(const std::wstring& info, const TBXBaseDirectoryObject* object) const;

 private:
  // What match needs of a part, worked out once when the part is added.
  struct Prepared {
    size_t slot = 0;  // its tag's place in `tags`
    bool valueIsNumber = false;
    float number = 0;
  };
  // One per distinct tag: parts with the same tag share what match reads.
  struct Tag {
    std::wstring open;   // "<TAG>"
    std::wstring close;  // "</TAG>"
    bool wholeText = false;
    bool pomId = false;
  };
  // A tag's text in one call of match (defined with match).
  struct TagText;

  // A flag that a copied query starts afresh.
  struct OnceFlag {
    OnceFlag() = default;
    OnceFlag(const OnceFlag&) {}
    OnceFlag& operator=(const OnceFlag&) { return *this; }
    mutable std::atomic<bool> flag{false};
  };

  bool holds(const TBXMSQueryPart& part, const Prepared& prepared, TagText& text) const;

  PartList parts;
  std::vector<Prepared> prepared;  // one per part
  std::vector<Tag> tags;
  std::unordered_map<std::wstring, size_t> tagSlots;
  std::string classSet;
  TBXOBJID id;
  OnceFlag unknownOperandLogged;
};

// ASCII a to z become A to Z; every other character stays as it is.
void tbxUpperCaseAscii(std::wstring& text);

// Reads a number the way a wide stream reads a float: leading white space
// skipped, then the longest decimal number (sign, digits, fraction, exponent)
// at the start; the rest of the text is ignored. False when the text does not
// start with a number or the number is beyond single precision.
bool tbxReadLeadingFloat(std::wstring_view text, float& out);
