#include "rk7/xml.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/cp1251.h"
#include "base/mutex.h"
#include "base/text.h"
#include "rk7/doer.h"

namespace tavrix::rk7 {
namespace {

// Bump allocator owning every byte of one parsed document. Nothing is freed before the
// whole arena goes; Nodes are trivially destructible so nothing needs destroying.
class Arena {
 public:
  // The first block is at least 4 KiB and at most 8 MiB, whatever the size of the input.
  explicit Arena(size_t first_block) : next_(std::clamp<size_t>(first_block, 4096, kMaxBlock)) {}

  void* Allocate(size_t n, size_t align) {
    // Bytes to skip to reach the next multiple of `align`: an address with remainder 5 and an
    // alignment of 8 gives a pad of 3.
    size_t pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
    if (pad + n > left_) {
      // Asking for n + align leaves room for whatever padding the new block's address needs, so
      // the retry cannot run short. The unused tail of the old block is given up.
      NewBlock(n + align);
      pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
    }
    char* p = cur_ + pad;
    cur_ = p + n;
    left_ -= pad + n;
    return p;
  }

  // A NUL-terminated copy.
  std::string_view Copy(std::string_view s) {
    // The literal is NUL-terminated and outlives any arena, so an empty string costs no space and
    // its data() is never null.
    if (s.empty()) return "";
    auto* p = static_cast<char*>(Allocate(s.size() + 1, 1));
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return {p, s.size()};
  }

  // A NUL-terminated copy of a NUL-terminated string.
  const char* CopyCStr(const char* s) {
    size_t n = std::strlen(s) + 1;
    if (n == 1) return "";
    if (n > left_) return Copy(std::string_view(s, n - 1)).data();
    char* dst = cur_;
    std::memcpy(dst, s, n);
    cur_ += n;
    left_ -= n;
    return dst;
  }

  // Counts the blocks reserved, including their unused tails, rather than the bytes handed out.
  size_t Bytes() const { return total_; }

 private:
  static constexpr size_t kMaxBlock = size_t{8} << 20;

  // Blocks double in size up to kMaxBlock, for example 4096, 8192, 16384. A single request larger
  // than next_ gets a block of its own size.
  void NewBlock(size_t min) {
    size_t size = std::max(next_, min);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    cur_ = blocks_.back().get();
    left_ = size;
    total_ += size;
    next_ = std::min(next_ * 2, kMaxBlock);
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t next_;
  size_t total_ = 0;
};

struct Document {
  explicit Document(size_t input_size) : Arena(input_size / 2) {}
  rk7::Arena Arena;
};

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The local part of a possibly prefixed name: what follows the first colon, unless the
// colon opens or closes the name.
std::string_view LocalName(std::string_view s) {
  // "ns:Item" has its colon at 2 and gives "Item", and "a:b:c" gives "b:c", while ":Item" and
  // "Item:" are returned whole. Testing i < 1 first keeps size() - 2 from wrapping for the
  // one-character name ":".
  size_t i = s.find(':');
  if (i == std::string_view::npos || i < 1 || i > s.size() - 2) return s;
  return s.substr(i + 1);
}

// ASCII names take a plain byte loop; the Unicode conversion is left to names that need it.
std::string LowerName(std::string_view s) {
  if (!IsAscii(s)) return text::UnicodeLower(s);
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// FNV-1a over the bytes; the unsigned multiplication wraps, which the algorithm relies on.
uint64_t HashBytes(std::string_view s) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// Maps a name as expat reports it to one canonical arena copy of what the tree stores, so
// a document with a million elements keeps a handful of name strings and equal stored names
// share one pointer.
class Interner {
 public:
  // The slot count must be a power of two, because Get and Grow use size - 1 as a bit mask.
  // Doubling preserves that.
  Interner() : slots_(64) {}

  struct Entry {
    std::string_view Raw;  // arena copy of the name as given
    std::string_view Out;  // what the tree stores for it
  };

  template <class Make>
  Entry Get(std::string_view raw, Make make) {
    uint64_t h = HashBytes(raw);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.Used) {
        if (s.Hash == h && s.Raw == raw) return {s.Raw, s.Out};
        continue;
      }
      std::string_view out = make(raw);
      s.Used = true;
      s.Hash = h;
      s.Out = out;
      s.Raw = out == raw ? out : make_raw_(raw);
      Entry e{s.Raw, s.Out};
      if (++used_ * 2 > slots_.size()) Grow();
      return e;
    }
  }

  void SetRawCopier(std::function<std::string_view(std::string_view)> f) {
    make_raw_ = std::move(f);
  }
  size_t Bytes() const { return slots_.size() * sizeof(Slot); }

 private:
  struct Slot {
    uint64_t Hash = 0;
    std::string_view Raw, Out;
    bool Used = false;
  };

  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!s.Used) continue;
      size_t i = s.Hash & mask;
      while (slots_[i].Used) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  std::function<std::string_view(std::string_view)> make_raw_;
};

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Stops at the first difference, so neither string is read past its terminator.
bool SameCStr(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    if (*a == '\0') return true;
  }
}

// A direct-mapped cache in front of an Interner, keyed by the address expat hands over.
// Expat passes attribute names from its own long-lived name table, so the same address
// comes back for every occurrence; the content is compared too, so an address reused for
// another name can never give a wrong answer.
class AddressCache {
 public:
  template <class Miss>
  std::string_view Get(const char* raw, Miss miss) {
    Slot& s = slots_[(reinterpret_cast<uintptr_t>(raw) >> 3) % kSlots];
    if (s.Addr == raw && SameCStr(s.Raw, raw)) return s.Out;
    Interner::Entry e = miss(raw);
    s = Slot{raw, e.Raw.data(), e.Out};
    return e.Out;
  }

 private:
  static constexpr size_t kSlots = 251;
  struct Slot {
    const char* Addr = nullptr;
    const char* Raw = "";
    std::string_view Out;
  };
  std::array<Slot, kSlots> slots_{};
};

}  // namespace

// Hands Walk the raw links, where null means no child or no later sibling.
struct NodeLinks {
  static const Node* FirstChild(const Node& n) { return n.first_child_; }
  static const Node* NextSibling(const Node& n) { return n.next_sibling_; }
};

// Receives expat's callbacks and grows the tree.
class TreeBuilder {
 public:
  // With a handler, only the root element goes into the tree; every element, the root
  // included, goes to the handler as it is parsed.
  explicit TreeBuilder(Arena* arena, XmlHandler* handler = nullptr)
      : arena_(arena), handler_(handler) {
    auto copy = [this](std::string_view s) { return arena_->Copy(s); };
    names_.SetRawCopier(copy);
    keys_.SetRawCopier(copy);
    lowered_.SetRawCopier(copy);
  }

  Node* root() const { return root_; }
  const std::string& abort_reason() const { return abort_reason_; }
  size_t ScratchBytes() const {
    return names_.Bytes() + keys_.Bytes() + lowered_.Bytes() + pending_.capacity() +
           stack_.capacity() * sizeof(Frame);
  }

  void Install(XML_Parser p) {
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &TreeBuilder::OnStart, &TreeBuilder::OnEnd);
    // A handler is given no texts, and the root keeps only its attributes.
    if (handler_ == nullptr) XML_SetCharacterDataHandler(p, &TreeBuilder::OnChars);
    // Comments, processing instructions and CDATA boundaries end a text run.
    XML_SetCommentHandler(p, &TreeBuilder::OnComment);
    XML_SetProcessingInstructionHandler(p, &TreeBuilder::OnPI);
    XML_SetCdataSectionHandler(p, &TreeBuilder::OnBoundary, &TreeBuilder::OnBoundary);
    XML_SetEntityDeclHandler(p, &TreeBuilder::OnEntityDecl);
    XML_SetSkippedEntityHandler(p, &TreeBuilder::OnSkippedEntity);
  }

 private:
  struct Frame {
    rk7::Node* Node;
    rk7::Node* LastChild;
  };

  static TreeBuilder* Self(void* ud) { return static_cast<TreeBuilder*>(ud); }

  static void XMLCALL OnStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    Self(ud)->Start(name, atts);
  }
  static void XMLCALL OnEnd(void* ud, const XML_Char*) {
    TreeBuilder* b = Self(ud);
    // Expat may still report the end of an element whose start stopped the parse.
    if (!b->abort_reason_.empty() || b->stack_.empty()) return;
    b->Flush();
    if (b->handler_ != nullptr) b->handler_->EndElement(b->stack_.size() - 1);
    b->stack_.pop_back();
  }
  static void XMLCALL OnComment(void* ud, const XML_Char*) { Self(ud)->Flush(); }
  static void XMLCALL OnPI(void* ud, const XML_Char*, const XML_Char*) { Self(ud)->Flush(); }
  static void XMLCALL OnBoundary(void* ud) { Self(ud)->Flush(); }
  static void XMLCALL OnChars(void* ud, const XML_Char* s, int len) {
    TreeBuilder* b = Self(ud);
    if (b->stack_.empty()) return;
    if (b->pending_.empty()) {
      // Leading white space of a run is trimmed anyway; indentation never gets copied.
      int i = 0;
      while (i < len && IsAsciiSpace(s[i])) ++i;
      s += i;
      len -= i;
      if (len == 0) return;
    }
    b->pending_.append(s, static_cast<size_t>(len));
  }
  static void XMLCALL OnEntityDecl(void* ud, const XML_Char* name, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
    Self(ud)->Abort(fmt::format("entity declaration {} is not allowed", QuoteText(name)));
  }
  static void XMLCALL OnSkippedEntity(void* ud, const XML_Char* name, int) {
    Self(ud)->Abort(fmt::format("undefined entity {}", QuoteText(name)));
  }

  void Abort(std::string reason) {
    // Callbacks may still arrive after the stop request, so the first reason is kept. XML_FALSE
    // makes the stop final, and XML_Parse then returns an error.
    if (abort_reason_.empty()) abort_reason_ = std::move(reason);
    XML_StopParser(parser_, XML_FALSE);
  }

  void Start(const XML_Char* raw_name, const XML_Char** atts) {
    if (!abort_reason_.empty()) return;
    // A reply may cost what its content is worth and no more: the reader stops at the first
    // element beyond either bound, before the tree (or expat's own stack) grows further.
    if (stack_.size() >= kMaxXmlDepth) {
      Abort(fmt::format("elements nested deeper than {} levels", kMaxXmlDepth));
      return;
    }
    if (elements_ >= kMaxXmlElements) {
      Abort(fmt::format("more than {} elements", kMaxXmlElements));
      return;
    }
    ++elements_;
    Flush();
    std::string_view name = name_cache_.Get(raw_name, [this](const char* raw) {
      return names_.Get(raw, [this](std::string_view r) { return arena_->Copy(LocalName(r)); });
    });
    if (handler_ != nullptr && !stack_.empty()) {
      StartStreamed(name, atts);
      return;
    }
    auto* node = new (arena_->Allocate(sizeof(Node), alignof(Node))) Node();
    node->name_ = name.data();
    node->name_len_ = static_cast<uint32_t>(name.size());
    size_t n = 0;
    while (atts[2 * n] != nullptr) ++n;
    if (n > 0) {
      auto* attrs = static_cast<XmlAttr*>(arena_->Allocate(n * sizeof(XmlAttr), alignof(XmlAttr)));
      uint32_t count =
          TakeAttrs(atts, n, attrs, [this](const char* v) { return arena_->CopyCStr(v); });
      node->attrs_ = attrs;
      node->attr_count_ = count;
    }
    if (handler_ != nullptr) handler_->StartElement(0, node->Name(), node->Attrs());
    if (stack_.empty()) {
      root_ = node;
    } else {
      Frame& top = stack_.back();
      if (top.LastChild == nullptr) {
        top.Node->first_child_ = node;
      } else {
        top.LastChild->next_sibling_ = node;
      }
      top.LastChild = node;
    }
    stack_.push_back(Frame{node, nullptr});
  }

  // The `n` attributes expat gave into `attrs` (room for n): names canonical, a name met again
  // (in another letter case) keeping its first place and taking the later value. `value`
  // gives what an attribute's value is stored as. Returns how many were stored.
  template <class Value>
  uint32_t TakeAttrs(const XML_Char** atts, size_t n, XmlAttr* attrs, Value value_of) {
    if (n > kLinearDedup) seen_keys_.clear();
    uint32_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      std::string_view key = key_cache_.Get(atts[2 * i], [this](const char* raw) {
        return keys_.Get(raw, [this](std::string_view r) {
          std::string lower = LowerName(LocalName(r));
          return lowered_.Get(lower, [this](std::string_view l) { return arena_->Copy(l); }).Out;
        });
      });
      const char* value = value_of(atts[2 * i + 1]);
      uint32_t k = count;
      if (n <= kLinearDedup) {
        k = 0;
        while (k < count && attrs[k].name_ != key.data()) ++k;
      } else if (auto [it, fresh] = seen_keys_.try_emplace(key.data(), count); !fresh) {
        k = it->second;
      }
      if (k < count) {
        attrs[k].value_ = value;  // differs only in letter case: the later one wins
      } else {
        attrs[count].name_ = key.data();
        attrs[count].value_ = value;
        ++count;
      }
    }
    return count;
  }

  // An element below the root, for the handler only: its attribute values stay in expat's
  // buffer, which lives as long as the call.
  void StartStreamed(std::string_view name, const XML_Char** atts) {
    size_t n = 0;
    while (atts[2 * n] != nullptr) ++n;
    if (scratch_.size() < n) scratch_.resize(n);
    uint32_t count = TakeAttrs(atts, n, scratch_.data(), [](const char* v) { return v; });
    stack_.push_back(Frame{nullptr, nullptr});
    handler_->StartElement(stack_.size() - 1, name, {scratch_.data(), count});
  }

  void Flush() {
    if (pending_.empty()) return;
    std::string_view t = text::TrimSpace(pending_);
    if (!t.empty() && !stack_.empty() && stack_.back().Node != nullptr) {
      Node* top = stack_.back().Node;
      if (*top->text_ == '\0') {
        top->text_ = arena_->Copy(t).data();
      } else {
        std::string joined = top->text_;
        joined += t;
        top->text_ = arena_->Copy(joined).data();
      }
    }
    pending_.clear();
  }

  Arena* arena_;
  XmlHandler* handler_;
  std::vector<XmlAttr> scratch_;  // the attributes of the element being streamed
  XML_Parser parser_ = nullptr;
  Node* root_ = nullptr;
  size_t elements_ = 0;
  std::vector<Frame> stack_;
  std::string pending_;
  Interner names_;    // raw element name -> local name
  Interner keys_;     // raw attribute name -> canonical lower-cased local name
  Interner lowered_;  // lower-cased name -> its one canonical copy
  AddressCache name_cache_;
  AddressCache key_cache_;
  // Beyond a few attributes, finding a repeated name (same canonical pointer) by scanning
  // would be quadratic in what one tag can carry.
  static constexpr size_t kLinearDedup = 32;
  // Hashes the address and not the characters, which works because equal keys share one pointer.
  // Start clears it before each tag that uses it.
  std::unordered_map<const char*, uint32_t> seen_keys_;
  std::string abort_reason_;
};

namespace {

// What the declaration at the start of the document names as its encoding; empty when there
// is no declaration or it names none.
std::string_view DeclaredEncoding(std::string_view doc) {
  // A UTF-8 byte order mark may precede the declaration.
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  // White space must follow "<?xml", which rules out instructions such as "<?xml-stylesheet".
  if (!doc.starts_with("<?xml") || doc.size() < 6 || !IsAsciiSpace(doc[5])) return {};
  size_t end = doc.find("?>");
  if (end == std::string_view::npos) return {};
  std::string_view decl = doc.substr(5, end - 5);
  size_t pos = 0;
  while ((pos = decl.find("encoding", pos)) != std::string_view::npos) {
    // The declaration text starts with white space, so a match is never at position 0 and pos - 1
    // is valid. The test passes over names that merely end in "encoding".
    if (!IsAsciiSpace(decl[pos - 1])) {
      pos += 8;
      continue;
    }
    size_t i = pos + 8;
    while (i < decl.size() && IsAsciiSpace(decl[i])) ++i;
    if (i >= decl.size() || decl[i] != '=') return {};
    ++i;
    while (i < decl.size() && IsAsciiSpace(decl[i])) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
    // The value ends at the same kind of quote that opened it. For ' version="1.0"
    // encoding="windows-1251"' the name is found at 15, the quote at 24, and the 12 characters
    // from 25 are returned as a view into the document.
    char q = decl[i++];
    size_t close = decl.find(q, i);
    if (close == std::string_view::npos) return {};
    return decl.substr(i, close - i);
  }
  return {};
}

enum class Charset { kUtf8, kCp1251, kUnsupported };

Charset CharsetOf(std::string_view name) {
  // XML without a declared encoding is UTF-8 by default.
  if (name.empty() || text::EqualFoldAscii(name, "utf-8")) return Charset::kUtf8;
  if (text::EqualFoldAscii(name, "cp1251") || text::EqualFoldAscii(name, "windows-1251")) {
    return Charset::kCp1251;
  }
  return Charset::kUnsupported;
}

Error UnsupportedCharset(std::string_view name) {
  return Errorf("rk7: unsupported charset {}", QuoteText(name));
}

int XMLCALL OnUnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
  // Parse passes exactly this name for both accepted spellings, so "cp1251" need not be recognized
  // here.
  if (!text::EqualFoldAscii(name, "windows-1251")) return XML_STATUS_ERROR;
  for (int i = 0; i < 256; ++i) info->map[i] = static_cast<int>(cp1251::DecodeByte(i));
  info->data = nullptr;
  // A conversion function is needed for multi-byte sequences; in this code page each byte stands
  // alone and the map is enough.
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

// Case-insensitive matcher for one queried element name.
class NameMatch {
 public:
  // Keeps a view of `name`, so the text must outlive the matcher. A name with other letters is
  // lower-cased once here, and each candidate when it is compared.
  explicit NameMatch(std::string_view name) : name_(name), ascii_(IsAscii(name)) {
    if (!ascii_) lower_ = text::UnicodeLower(name);
  }
  bool operator()(std::string_view n) const {
    if (ascii_) return text::EqualFoldAscii(n, name_);
    return text::UnicodeLower(n) == lower_;
  }

 private:
  std::string_view name_;
  bool ascii_;
  std::string lower_;
};

// Depth-first pre-order walk over `first` and its following siblings and all their
// descendants; `visit` returns whether to descend into the node it was given. Iterative, so
// a deeply nested document cannot exhaust the call stack.
template <class Visit>
void Walk(const Node* first, Visit visit) {
  // Siblings still to be visited once the subtree in hand is finished. For a(b, c) followed by d,
  // visiting a saves d, then b and c are visited, and d is taken back: a, b, c, d.
  std::vector<const Node*> resume;
  const Node* n = first;
  while (n != nullptr) {
    bool descend = visit(*n);
    const Node* child = NodeLinks::FirstChild(*n);
    const Node* next = NodeLinks::NextSibling(*n);
    if (descend && child != nullptr) {
      if (next != nullptr) resume.push_back(next);
      n = child;
    } else if (next != nullptr) {
      n = next;
    } else if (!resume.empty()) {
      n = resume.back();
      resume.pop_back();
    } else {
      n = nullptr;
    }
  }
}

}  // namespace

// Child returns this shared empty node when nothing matches, so its callers get a valid reference
// either way.
const Node& Node::None() {
  static const Node none;
  return none;
}

namespace {

// Whether the NUL-terminated lower-cased `key` equals the ASCII `name` ignoring case.
bool KeyIsAscii(const char* key, std::string_view name) {
  size_t i = 0;
  for (; i < name.size(); ++i) {
    if (key[i] != LowerAscii(name[i])) return false;
  }
  // Rejects a key longer than the name: "cod" matches the start of key "code", but key[3] is 'e'.
  // A shorter key already fails in the loop, where its terminator meets a letter.
  return key[i] == '\0';
}

}  // namespace

// Stored keys are lower-cased and without prefix, so ask for "code" in any letter case; "ns:code"
// finds nothing.
const XmlAttr* Node::FindAttr(std::string_view name) const {
  if (IsAscii(name)) {
    for (const XmlAttr& a : Attrs()) {
      if (KeyIsAscii(a.name_, name)) return &a;
    }
    return nullptr;
  }
  std::string lower = text::UnicodeLower(name);
  for (const XmlAttr& a : Attrs()) {
    if (a.name() == lower) return &a;
  }
  return nullptr;
}

// A missing attribute and an empty one both give an empty view; HasAttr tells them apart.
std::string_view Node::Attr(std::string_view name) const {
  const XmlAttr* a = FindAttr(name);
  return a == nullptr ? std::string_view() : a->value();
}

bool Node::HasAttr(std::string_view name) const { return FindAttr(name) != nullptr; }

const Node& Node::Child(std::string_view name) const {
  NameMatch match(name);
  for (const Node& c : Children()) {
    if (match(c.Name())) return c;
  }
  return None();
}

std::vector<const Node*> Node::ChildrenNamed(std::string_view name) const {
  NameMatch match(name);
  std::vector<const Node*> out;
  for (const Node& c : Children()) {
    if (match(c.Name())) out.push_back(&c);
  }
  return out;
}

std::vector<const Node*> Node::Descendants(std::string_view name) const {
  NameMatch match(name);
  std::vector<const Node*> out;
  // Starting at the first child leaves out this node itself and its siblings. Returning true
  // continues into matches too, so nested ones are also listed.
  Walk(NodeLinks::FirstChild(*this), [&](const Node& n) {
    if (match(n.Name())) out.push_back(&n);
    return true;
  });
  return out;
}

std::vector<const Node*> Node::DescendantsOutside(std::string_view name,
                                                  std::string_view fence) const {
  NameMatch match(name), stop(fence);
  std::vector<const Node*> out;
  Walk(NodeLinks::FirstChild(*this), [&](const Node& n) {
    if (match(n.Name())) out.push_back(&n);
    // A fence element is itself tested against `name` before its subtree is skipped, so it can be
    // listed while nothing inside it is.
    return !stop(n.Name());
  });
  return out;
}

std::vector<const Node*> Node::OutermostDescendants(std::string_view name) const {
  NameMatch match(name);
  std::vector<const Node*> out;
  Walk(NodeLinks::FirstChild(*this), [&](const Node& n) {
    if (!match(n.Name())) return true;
    out.push_back(&n);
    // Not descending into a match hides further matches nested in it.
    return false;
  });
  return out;
}

std::vector<const Node*> Node::DistinctDescendants(std::string_view name) const {
  std::vector<const Node*> all = Descendants(name);
  std::vector<const Node*> out;
  out.reserve(all.size());
  std::unordered_set<std::string_view> seen;
  for (const Node* n : all) {
    // The first node in document order wins for each id. Both attributes feed one set, so a
    // line_guid of "5" and a uni of "5" count as the same id. Nodes without either are all kept.
    std::string_view id = firstNonEmpty({n->Attr("line_guid"), n->Attr("uni")});
    if (!id.empty() && !seen.insert(id).second) continue;
    out.push_back(n);
  }
  return out;
}

namespace {

// The hash salt of every parser of this process, drawn once: a fresh parser draws its own
// from the system on every document, a system call per RK7 reply.
unsigned long ProcessHashSalt() {
  static const unsigned long salt = [] {
    std::random_device rd;
    // As wide as the type is: 64 bits here, 32 on Windows.
    return static_cast<unsigned long>((uint64_t{rd()} << 32) ^ rd());
  }();
  return salt;
}

// An expat parser for one document. Parsers are kept between documents and reset, so a poll
// of an idle till does not build a parser (a dozen allocations) for a reply of a few hundred
// bytes. A parser that read a large document is freed instead, so its buffer is not kept, and
// at most kKept wait for the next document.
class ParserLease {
 public:
  static constexpr size_t kKeepBelow = size_t{64} << 10;
  static constexpr size_t kKept = 4;

  ParserLease(const char* encoding, size_t bytes) : bytes_(bytes) {
    parser_ = take();
    if (parser_ != nullptr && XML_ParserReset(parser_, encoding) != XML_TRUE) {
      XML_ParserFree(parser_);
      parser_ = nullptr;
    }
    if (parser_ == nullptr) parser_ = XML_ParserCreate(encoding);
    if (parser_ == nullptr) return;
    XML_SetHashSalt(parser_, ProcessHashSalt());
    XML_SetUnknownEncodingHandler(parser_, &OnUnknownEncoding, nullptr);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~ParserLease() {
    if (parser_ == nullptr) return;
    if (bytes_ < kKeepBelow && give(parser_)) return;
    XML_ParserFree(parser_);
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;

  XML_Parser get() const { return parser_; }

 private:
  struct Pool {
    Mutex mu;
    std::vector<XML_Parser> idle GUARDED_BY(mu);
  };
  // Never destroyed: a thread may still finish a parse while the process exits.
  static Pool& pool() {
    static Pool* p = new Pool;
    return *p;
  }
  static XML_Parser take() {
    Pool& p = pool();
    MutexLock lock(p.mu);
    if (p.idle.empty()) return nullptr;
    XML_Parser parser = p.idle.back();
    p.idle.pop_back();
    return parser;
  }
  static bool give(XML_Parser parser) {
    Pool& p = pool();
    MutexLock lock(p.mu);
    if (p.idle.size() >= kKept) return false;
    p.idle.push_back(parser);
    return true;
  }

  XML_Parser parser_ = nullptr;
  size_t bytes_;
};

Result<NodePtr> Parse(std::string_view bytes, size_t* tree_bytes, XmlHandler* handler) {
  Charset cs = CharsetOf(DeclaredEncoding(bytes));
  if (cs == Charset::kUnsupported) {
    Error cause = UnsupportedCharset(DeclaredEncoding(bytes));
    return Fail(Wrapf(cause, "rk7: xml parse: {}", cause.text()));
  }
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    Error cause("document too large");
    return Fail(Wrapf(cause, "rk7: xml parse: {}", cause.text()));
  }
  // Streamed, the document keeps names and the root only.
  auto doc = std::make_shared<Document>(handler == nullptr ? bytes.size() : 0);
  TreeBuilder builder(&doc->Arena, handler);
  // The protocol encoding overrides the declaration, so expat never decodes anything but
  // the two code pages accepted above.
  ParserLease lease(cs == Charset::kUtf8 ? "UTF-8" : "windows-1251", bytes.size());
  XML_Parser p = lease.get();
  if (p == nullptr) return Fail(Error("rk7: xml parse: out of memory"));
  builder.Install(p);
  XML_Status st = XML_Parse(p, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
  if (st != XML_STATUS_OK) {
    XML_Error code = XML_GetErrorCode(p);
    std::string reason;
    if (!builder.abort_reason().empty()) {
      reason = builder.abort_reason();
    } else {
      reason = fmt::format("{} at line {}, column {}", XML_ErrorString(code),
                           XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p));
    }
    if (code == XML_ERROR_NO_ELEMENTS && builder.root() == nullptr) {
      return Fail(Error("rk7: empty XML document"));
    }
    Error cause(std::move(reason));
    return Fail(Wrapf(cause, "rk7: xml parse: {}", cause.text()));
  }
  if (builder.root() == nullptr) return Fail(Error("rk7: empty XML document"));
  if (tree_bytes != nullptr) *tree_bytes = doc->Arena.Bytes() + builder.ScratchBytes();
  const Node* root = builder.root();
  return NodePtr(std::move(doc), root);
}

}  // namespace

Result<NodePtr> ParseXML(std::string_view bytes) { return Parse(bytes, nullptr, nullptr); }

Result<NodePtr> ParseXMLMeasured(std::string_view bytes, size_t* tree_bytes) {
  return Parse(bytes, tree_bytes, nullptr);
}

Result<NodePtr> ParseXMLInto(std::string_view bytes, XmlHandler& handler) {
  return Parse(bytes, nullptr, &handler);
}

Result<std::shared_ptr<const Node>> Doer::DoInto(std::stop_token st, std::string_view request,
                                                 XmlHandler& handler) {
  auto root = Do(std::move(st), request);
  if (root) ReplayXML(**root, handler);
  return root;
}

void ReplayXML(const Node& root, XmlHandler& handler) {
  // Iterative, like Walk: a tree may be as deep as the reader allows.
  struct Open {
    const rk7::Node* Node;
    const rk7::Node* NextChild;
  };
  std::vector<Open> open;
  handler.StartElement(0, root.Name(), root.Attrs());
  open.push_back({&root, NodeLinks::FirstChild(root)});
  while (!open.empty()) {
    Open& top = open.back();
    if (top.NextChild == nullptr) {
      open.pop_back();
      handler.EndElement(open.size());
      continue;
    }
    const Node* child = top.NextChild;
    top.NextChild = NodeLinks::NextSibling(*child);
    handler.StartElement(open.size(), child->Name(), child->Attrs());
    open.push_back({child, NodeLinks::FirstChild(*child)});
  }
}

Result<std::string> charsetReader(std::string_view charset, std::string_view bytes) {
  switch (CharsetOf(charset)) {
    case Charset::kUtf8:
      // UTF-8 input is returned as it came, without validation.
      return std::string(bytes);
    case Charset::kCp1251:
      return cp1251::Decode(bytes);
    case Charset::kUnsupported:
      break;
  }
  return Fail(UnsupportedCharset(charset));
}

int64_t intAttrAny(const Node& node, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    int64_t v;
    // A missing, empty or non-numeric value moves on to the next name. The final 0 cannot be told
    // from an attribute that really holds 0.
    if (ParseInt64(text::TrimSpace(node.Attr(name)), &v)) return v;
  }
  return 0;
}
int64_t intAttrAny(const Node& node, std::initializer_list<std::string_view> names) {
  // The span borrows the braced list's array, which lives until the end of the caller's full
  // expression, long enough for this call.
  return intAttrAny(node, std::span<const std::string_view>(names.begin(), names.size()));
}

std::string_view strAttrAny(const Node& node, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    // A value of white space alone counts as empty and the next name is tried. The result is a
    // view into the tree.
    std::string_view v = text::TrimSpace(node.Attr(name));
    if (!v.empty()) return v;
  }
  return {};
}
std::string_view strAttrAny(const Node& node, std::initializer_list<std::string_view> names) {
  return strAttrAny(node, std::span<const std::string_view>(names.begin(), names.size()));
}

// Tests presence alone, so an attribute with an empty value counts.
bool hasAttrAny(const Node& node, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    if (node.HasAttr(name)) return true;
  }
  return false;
}
bool hasAttrAny(const Node& node, std::initializer_list<std::string_view> names) {
  return hasAttrAny(node, std::span<const std::string_view>(names.begin(), names.size()));
}

bool isTruthy(std::string_view s) {
  // Most flags are "0", "1" or absent; one character trims to itself or to nothing.
  if (s.size() <= 1) return s == "1";
  s = text::TrimSpace(s);
  return text::EqualFoldAscii(s, "1") || text::EqualFoldAscii(s, "yes") ||
         text::EqualFoldAscii(s, "true");
}

// Does not trim, so a text of spaces counts as non-empty. The result refers to the caller's text.
std::string_view firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return t;
  }
  return {};
}

// Letter case and braces are kept, so two spellings of one GUID still compare as different.
std::string_view normalizeGuid(std::string_view s) { return text::TrimSpace(s); }

}  // namespace tavrix::rk7
