// The simulator's own small XML toolkit: a DOM parsed with expat (UTF-8 and windows-1251
// input), a writer for replies, and the windows-1251 conversions. It is deliberately
// independent of the agent's parser and code page converter so the two check each other.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavrix::sim::rk7 {

// One element. Attribute names are kept as written; At() looks them up ignoring ASCII case.
struct XElem {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<XElem> children;
  std::string text;

  // Reply building.
  XElem() = default;
  explicit XElem(std::string n) : name(std::move(n)) {}
  XElem& Set(std::string key, std::string value);
  XElem& Add(XElem child);
  // Appends a child and returns it for further building.
  XElem& AddChild(std::string name);

  // Request reading.
  std::string At(std::string_view key) const;  // empty when absent
  bool Has(std::string_view key) const;
  const XElem* Child(std::string_view name) const;  // first direct child, ASCII case ignored
  std::vector<const XElem*> ChildrenNamed(std::string_view name) const;
};

// Parses a whole document (UTF-8, or windows-1251 when declared); the root element.
Result<XElem> ParseDoc(std::string_view bytes);

// Serialises `root` after an XML declaration naming `encoding` ("utf-8" or "windows-1251");
// the text is produced in UTF-8 and converted when windows-1251 is asked for (characters the
// code page lacks become character references).
std::string WriteDoc(const XElem& root, std::string_view encoding);

// windows-1251 ↔ UTF-8.
std::string Cp1251ToUtf8(std::string_view in);
std::string Utf8ToCp1251(std::string_view in);  // unmappable → &#N;

}  // namespace tavrix::sim::rk7
