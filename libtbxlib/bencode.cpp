/*
 * Parses a whole buffer of bencode once with libtorrent's bdecode and hands out TBXBencode values,
 * each pairing a shared pointer to the parsed tree with a node of its own. parse makes the root,
 * and getKey and listAt make children that share the same tree, so the tokens live as long as any
 * value taken from them. Readers check the type through expect and report each failure as a
 * runtime_error from fail. canonical walks a node recursively and writes it out again with sorted,
 * de-duplicated keys and normalised integers.
 */
#include "bencode.h"

#include <libtorrent/bdecode.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lt = libtorrent;

namespace {

// Every reader's failure goes through here, so each message carries the same prefix.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("bencode: " + what); }

// Names with their article, for messages such as "the value read as text is an integer, not a
// text".
const char* typeName(TBXBencode::Type t) {
  switch (t) {
    case TBXBencode::Type::Dictionary: return "a dictionary";
    case TBXBencode::Type::List: return "a list";
    case TBXBencode::Type::Text: return "a text";
    case TBXBencode::Type::Integer: return "an integer";
  }
  return "a value";
}

lt::string_view view(std::string_view s) { return lt::string_view(s.data(), s.size()); }

std::string_view view(lt::string_view s) { return std::string_view(s.data(), s.size()); }

// The node's raw bytes in the buffer, delimiters included: "i42e" for an integer, "4:spam" for a
// text.
std::string_view sectionOf(const lt::bdecode_node& node) {
  const lt::span<const char> s = node.data_section();
  return std::string_view(s.data(), static_cast<size_t>(s.size()));
}

// Writes a text as its decimal length, a colon and the bytes: "spam" becomes "4:spam".
void appendText(std::string_view text, std::string& out) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// The parser bounds the nesting, and so the recursion.
void appendCanonical(const lt::bdecode_node& node, std::string& out) {
  switch (node.type()) {
    case lt::bdecode_node::dict_t: {
      // Keys are gathered as views into the buffer together with their values, then sorted by key
      // bytes.
      std::vector<std::pair<std::string_view, lt::bdecode_node>> entries;
      entries.reserve(static_cast<size_t>(node.dict_size()));
      for (int i = 0; i < node.dict_size(); ++i) {
        auto entry = node.dict_at(i);
        entries.emplace_back(view(entry.first), std::move(entry.second));
      }
      // Stable, so that of keys given twice the first stays first.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += 'd';
      for (size_t i = 0; i < entries.size(); ++i) {
        // After sorting, a repeated key sits right after its first copy and is skipped:
        // d1:bi1e1:ai2e1:bi3ee becomes d1:ai2e1:bi1ee.
        if (i > 0 && entries[i].first == entries[i - 1].first) continue;
        appendText(entries[i].first, out);
        appendCanonical(entries[i].second, out);
      }
      out += 'e';
      return;
    }
    case lt::bdecode_node::list_t:
      out += 'l';
      for (int i = 0; i < node.list_size(); ++i) appendCanonical(node.list_at(i), out);
      out += 'e';
      return;
    case lt::bdecode_node::string_t:
      appendText(view(node.string_value()), out);
      return;
    case lt::bdecode_node::int_t: {
      // From the digits, which the parser checked: its own reading of them
      // gives 0 for the lowest 64-bit integer.
      std::string_view digits = sectionOf(node);
      // Drops the leading 'i' and the trailing 'e', leaving an optional sign and the digits.
      digits = digits.substr(1, digits.size() - 2);
      const bool negative = !digits.empty() && digits[0] == '-';
      if (negative) digits.remove_prefix(1);
      while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
      out += 'i';
      // A minus before zero is dropped, so "i-0e" and "i-00e" both become "i0e", while "i-007e"
      // becomes "i-7e".
      if (negative && digits != "0") out += '-';
      out += digits;
      out += 'e';
      return;
    }
    case lt::bdecode_node::none_t: break;
  }
  throw std::logic_error("bencode: value without type");
}

}  // namespace

// The root node owns the token vector that every child node points into.
struct TBXBencode::Tree {
  lt::bdecode_node root;
};

TBXBencode::TBXBencode(std::shared_ptr<const Tree> tree, std::unique_ptr<lt::bdecode_node> node)
    : tree_(std::move(tree)), node_(std::move(node)) {}

TBXBencode::~TBXBencode() = default;

// Both copies then keep the tree alive on their own.
TBXBencode::TBXBencode(const TBXBencode& other)
    : tree_(other.tree_), node_(std::make_unique<lt::bdecode_node>(*other.node_)) {}

TBXBencode& TBXBencode::operator=(const TBXBencode& other) {
  if (this != &other) {
    // The new node is made before any member changes, so a failed allocation leaves this value as
    // it was.
    auto node = std::make_unique<lt::bdecode_node>(*other.node_);
    tree_ = other.tree_;
    node_ = std::move(node);
  }
  return *this;
}

TBXBencode TBXBencode::parse(const void* data, size_t length) {
  if (length == 0) fail("no data");
  if (length > static_cast<size_t>(INT_MAX)) fail("value too large");
  const char* p = static_cast<const char*>(data);
  auto tree = std::make_shared<Tree>();
  lt::error_code ec;
  int errorPos = 0;
  tree->root = lt::bdecode(lt::span<const char>(p, static_cast<std::ptrdiff_t>(length)), ec,
                           &errorPos, kMaxDepth + 1);
  // A failed parse may still leave a partial tree behind: the error decides.
  if (ec) fail(ec.message() + " at byte " + std::to_string(errorPos));
  // The root's section spans only the first value, so a shorter span means trailing bytes: for
  // "i1ei2e" (6 bytes) it covers 3, and the message names byte 3.
  const size_t used = static_cast<size_t>(tree->root.data_section().size());
  if (used != length) fail("garbage after the value at byte " + std::to_string(used));
  // A non-owning view of the root, so that copies never copy the token tree.
  auto node = std::make_unique<lt::bdecode_node>(tree->root.non_owning());
  return TBXBencode(std::move(tree), std::move(node));
}

TBXBencode::Type TBXBencode::type() const {
  switch (node_->type()) {
    case lt::bdecode_node::dict_t: return Type::Dictionary;
    case lt::bdecode_node::list_t: return Type::List;
    case lt::bdecode_node::string_t: return Type::Text;
    case lt::bdecode_node::int_t: return Type::Integer;
    case lt::bdecode_node::none_t: break;
  }
  // Values come only from a successful parse, so every node has a type.
  throw std::logic_error("bencode: value without type");
}

// E.g. getKey on a list throws "bencode: the value searched for a key is a list, not a
// dictionary".
void TBXBencode::expect(Type t, const char* what) const {
  const Type actual = type();
  if (actual != t) fail(std::string(what) + " is " + typeName(actual) + ", not " + typeName(t));
}

bool TBXBencode::hasKey(std::string_view key) const {
  return isDictionary() && node_->dict_find(view(key));
}

TBXBencode TBXBencode::getKey(std::string_view key) const {
  expect(Type::Dictionary, "the value searched for a key");
  lt::bdecode_node found = node_->dict_find(view(key));
  if (!found) fail("key \"" + std::string(key) + "\" missing");
  // The child shares this value's tree, so it stays valid after this value is gone.
  return TBXBencode(tree_, std::make_unique<lt::bdecode_node>(std::move(found)));
}

std::string TBXBencode::asString() const {
  expect(Type::Text, "the value read as text");
  const lt::string_view s = node_->string_value();
  return std::string(s.data(), s.size());
}

int64_t TBXBencode::asValue() const {
  expect(Type::Integer, "the value read as integer");
  // The reader checks only the digits; one beyond 64 bits would read as 0.
  const std::string_view digits = encoded().substr(1, encoded().size() - 2);
  int64_t value = 0;
  // from_chars reads the sign itself: "9223372036854775808" fails as result_out_of_range, while
  // "-9223372036854775808" reads as the lowest int64_t.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size())
    fail("integer " + std::string(digits) + " out of range");
  return value;
}

size_t TBXBencode::listSize() const {
  expect(Type::List, "the value read as list");
  return static_cast<size_t>(node_->list_size());
}

TBXBencode TBXBencode::listAt(size_t i) const {
  // listSize checks the type first, so a non-list throws about its type before any index test; the
  // int cast is in range because i is below the list size.
  if (i >= listSize()) fail("list index " + std::to_string(i) + " past the end");
  return TBXBencode(tree_, std::make_unique<lt::bdecode_node>(node_->list_at(static_cast<int>(i))));
}

std::string_view TBXBencode::encoded() const { return sectionOf(*node_); }

std::string TBXBencode::canonical() const {
  std::string out;
  // The encoded size serves as a guess at the output's size.
  out.reserve(encoded().size());
  appendCanonical(*node_, out);
  return out;
}
