// The generic tree RK7 replies are parsed into, and the forgiving queries every reader uses.
//
// A reply is parsed once by ParseXML into a read-only tree of Nodes. All names, attribute
// values and texts are UTF-8 and live in one arena owned by the document; the shared_ptr
// ParseXML returns keeps that document alive, and every string_view and Node pointer taken
// from the tree stays valid exactly as long as some copy of that shared_ptr exists.
//
// Queries never fail. A query that finds nothing returns Node::None(), an empty node with no
// name, attributes or children, so lookups chain without checks:
//
//   std::string_view code = root->Child("SystemInfo").Child("Restaurant").Attr("code");
//
// Element and attribute names compare ignoring letter case (Unicode lower-casing).
//
// A reader that needs no tree (the order list, thousands of rows) takes the elements as they
// are parsed instead, through an XmlHandler given to ParseXMLInto: the same charsets, bounds
// and errors, the same attribute names and values.
//
// Thread-safety: a parsed tree is immutable; any number of threads may read it at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace tavrix::rk7 {

// One attribute of an element: its local name lower-cased, its value as written (entities
// decoded, not trimmed). Two pointers, so that attribute-heavy replies stay compact.
class XmlAttr {
 public:
  std::string_view name() const { return name_; }
  std::string_view value() const { return value_; }
  // The same as NUL-terminated strings, for loops that need no lengths.
  const char* name_cstr() const { return name_; }
  const char* value_cstr() const { return value_; }

 private:
  friend class TreeBuilder;
  friend class Node;
  const char* name_;   // NUL-terminated; equal names share one pointer within a document
  const char* value_;  // NUL-terminated (XML text cannot hold U+0000)
};

class Node {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The empty node that queries return when nothing matches.
  static const Node& None();
  // False only for None().
  bool Exists() const { return this != &None(); }

  // The element's local name as written (namespace prefix dropped, letter case kept).
  std::string_view Name() const { return {name_, name_len_}; }
  // Attributes in document order; names are unique after lower-casing (a later attribute
  // whose name differs only in letter case replaced the earlier one's value).
  std::span<const XmlAttr> Attrs() const { return {attrs_, attr_count_}; }
  // The element's own character data: each text run directly inside it, trimmed of white
  // space at both ends, joined with nothing between runs.
  std::string_view Text() const { return text_; }

  class ChildIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    using pointer = const Node*;
    using reference = const Node&;
    ChildIterator() = default;
    explicit ChildIterator(const Node* n) : n_(n) {}
    const Node& operator*() const { return *n_; }
    const Node* operator->() const { return n_; }
    ChildIterator& operator++() {
      n_ = n_->next_sibling_;
      return *this;
    }
    ChildIterator operator++(int) {
      ChildIterator old = *this;
      n_ = n_->next_sibling_;
      return old;
    }
    bool operator==(const ChildIterator&) const = default;

   private:
    const Node* n_ = nullptr;
  };
  struct ChildRange {
    ChildIterator B, E;
    ChildIterator begin() const { return B; }
    ChildIterator end() const { return E; }
  };
  // Direct children in document order.
  ChildRange Children() const { return {ChildIterator(first_child_), ChildIterator()}; }

  // The value of the attribute `name` (any letter case); empty when absent.
  std::string_view Attr(std::string_view name) const;
  // Whether the attribute `name` (any letter case) is present, also when its value is empty.
  bool HasAttr(std::string_view name) const;

  // The first direct child named `name` (any letter case), or None().
  const Node& Child(std::string_view name) const;
  // Every direct child named `name`, in document order.
  std::vector<const Node*> ChildrenNamed(std::string_view name) const;
  // Every element named `name` below this node (never the node itself), depth-first
  // pre-order: a match comes before the matches nested inside it.
  std::vector<const Node*> Descendants(std::string_view name) const;
  // As Descendants, but the subtree of a match is not searched.
  std::vector<const Node*> OutermostDescendants(std::string_view name) const;
  // As Descendants, but elements inside a descendant named `fence` are not searched (a fence
  // itself can match when `name` equals it). Keeps readers of containers that should never
  // nest, yet might, linear in the size of the reply.
  std::vector<const Node*> DescendantsOutside(std::string_view name, std::string_view fence) const;
  // Descendants with repeats removed: an element's identity is the first non-empty of its
  // line_guid and uni attributes (one shared space); the first element with an identity
  // wins, elements without one are always kept.
  std::vector<const Node*> DistinctDescendants(std::string_view name) const;

 private:
  friend class TreeBuilder;
  friend struct NodeLinks;

  const XmlAttr* FindAttr(std::string_view name) const;

  // 48 bytes: names are interned, texts NUL-terminated in the document's arena.
  const char* name_ = "";
  const char* text_ = "";
  const XmlAttr* attrs_ = nullptr;
  uint32_t attr_count_ = 0;
  uint32_t name_len_ = 0;
  const Node* first_child_ = nullptr;
  const Node* next_sibling_ = nullptr;
};

// The root element of a parsed reply; owns the whole document.
using NodePtr = std::shared_ptr<const Node>;

// The bounds of a document ParseXML reads. RK7's replies nest a dozen levels at most and a
// 16 MiB reply carries some 200,000 elements; beyond these a reply is refused, so that its
// cost stays proportional to what it can legitimately hold.
inline constexpr size_t kMaxXmlDepth = 256;
inline constexpr size_t kMaxXmlElements = 500'000;

// Parses one XML document (UTF-8, or windows-1251 when its declaration says so) with a
// strict reader that knows only the standard entities. Errors:
//   "rk7: empty XML document"            no element at all (empty input included)
//   "rk7: xml parse: <reader's error>"   malformed markup, unclosed element, entity
//                                        declarations, an unsupported declared charset
//                                        ("rk7: unsupported charset \"koi8-r\""), elements
//                                        nested deeper than kMaxXmlDepth ("elements nested
//                                        deeper than 256 levels") or more than
//                                        kMaxXmlElements of them ("more than 500000
//                                        elements")
Result<NodePtr> ParseXML(std::string_view bytes);
// ParseXML that also reports the memory the tree needed at its peak (for benchmarks).
Result<NodePtr> ParseXMLMeasured(std::string_view bytes, size_t* tree_bytes);

// Takes the elements of a document one by one as the reader meets them, for a reader that
// needs no tree of the whole reply.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // An element opens at `depth` (the root is 0). `name` is its local name as written and
  // `attrs` its attributes as Node::Attrs() gives them (names lower-cased and unique, in
  // document order). The name stays valid as long as the document; the attributes, names
  // and values alike, only during the call.
  virtual void StartElement(size_t depth, std::string_view name,
                            std::span<const XmlAttr> attrs) = 0;
  // The element opened last at `depth` closes.
  virtual void EndElement(size_t depth) = 0;
};

// ParseXML for a reader of its own: every element goes to `handler` in document order, and
// the tree returned is the root element alone, with its attributes (no children, no text).
// The same charsets, bounds and errors as ParseXML. On failure the handler may have seen
// part of the document.
Result<NodePtr> ParseXMLInto(std::string_view bytes, XmlHandler& handler);
// Gives `handler` the elements of a parsed tree as ParseXMLInto would have given them.
void ReplayXML(const Node& root, XmlHandler& handler);

// Converts `bytes` declared in `charset` to UTF-8: empty or "utf-8" unchanged, "cp1251" or
// "windows-1251" (any letter case) from windows-1251; anything else fails with
// "rk7: unsupported charset %q".
Result<std::string> charsetReader(std::string_view charset, std::string_view bytes);

// The quoting and integer reading of error texts and attributes live in base/text.h.
using text::QuoteText;

// The first of `names` whose value, trimmed, parses as a signed 64-bit decimal integer
// (even 0); 0 when none does.
int64_t intAttrAny(const Node& node, std::span<const std::string_view> names);
int64_t intAttrAny(const Node& node, std::initializer_list<std::string_view> names);
// The first of `names` whose trimmed value is not empty, trimmed; empty when none.
std::string_view strAttrAny(const Node& node, std::span<const std::string_view> names);
std::string_view strAttrAny(const Node& node, std::initializer_list<std::string_view> names);
// Whether any of `names` is present.
bool hasAttrAny(const Node& node, std::span<const std::string_view> names);
bool hasAttrAny(const Node& node, std::initializer_list<std::string_view> names);

// "1", "yes" or "true" after trimming, in any letter case.
bool isTruthy(std::string_view s);
// The first non-empty text, or empty.
std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts);
// The guid with surrounding white space removed.
std::string_view normalizeGuid(std::string_view s);
using text::ParseInt64;

}  // namespace tavrix::rk7
