// Request documents for the RK7 XML interface.
//
// A command is described as an XmlElement tree for RK7CMD (attributes in the order they are
// set, CMD first) and turned into the bytes RK7 expects by envelope():
//
//   <?xml version="1.0" encoding="windows-1251"?><RK7Query><RK7CMD CMD="GetSystemInfo">
//   </RK7CMD></RK7Query>
//
// without any white space between the tags, every element closed with an end tag, and the
// whole converted to windows-1251.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavrix::rk7 {

// The 45-byte declaration every request starts with.
inline constexpr std::string_view kRequestDeclaration =
    R"(<?xml version="1.0" encoding="windows-1251"?>)";

// One element of a request: name, attributes in writing order, child elements in order.
struct XmlElement {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Attrs;
  std::vector<XmlElement> Children;

  explicit XmlElement(std::string n) : Name(std::move(n)) {}

  // An attribute that is written even when its value is empty.
  XmlElement& Attr(std::string_view n, std::string_view v) {
    Attrs.emplace_back(n, v);
    return *this;
  }
  // An attribute that is left out when its value is empty.
  XmlElement& AttrIfSet(std::string_view n, std::string_view v) {
    if (!v.empty()) Attrs.emplace_back(n, v);
    return *this;
  }
  XmlElement& Add(XmlElement child) {
    Children.push_back(std::move(child));
    return *this;
  }
};

// The RK7CMD element of the command `cmd`, with its CMD attribute already set.
XmlElement CommandElement(std::string_view cmd);
// An element with the single attribute code (written even when empty).
XmlElement codeRef(std::string_view element, std::string_view code);

// Writes `e` as UTF-8 XML: explicit end tags, attribute values escaped (& < > " ' and tab,
// line feed, carriage return as character references). Fails on a character XML 1.0 cannot
// carry at all (other control characters).
Result<std::string> WriteXML(const XmlElement& e);

// Appends `v` escaped for a double- or single-quoted attribute value (& < > " ' and tab, line
// feed, carriage return as character references). Another control character is an error.
Status AppendAttrEscaped(std::string& out, std::string_view v);

// The complete request document for the RK7CMD element `cmd`, in windows-1251. A character
// windows-1251 (or XML) cannot carry fails with an rk7::Error of kind COMMAND, "the request
// carries a character windows-1251 cannot represent: <converter's error>"; nothing is sent
// then.
Result<std::string> envelope(const XmlElement& cmd);

}  // namespace tavrix::rk7
