/*
 * Turns an XmlElement tree into request text. envelope() wraps the command in RK7Query, has Write
 * append it recursively after the declaration, and converts the finished UTF-8 document to
 * windows-1251 as the last step. The first error ends the work, and WriteXML and envelope then
 * return no partial text.
 */
#include "rk7/request.h"

#include "base/cp1251.h"
#include "rk7/errors.h"

namespace tavrix::rk7 {

// On failure `out` keeps what was appended before the bad character, so the caller must discard
// it.
Status AppendAttrEscaped(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // Written raw, tab, line feed and carriage return would reach the reader as spaces, because
      // XML parsers normalise white space in attribute values.
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        // The cast matters where char is signed: the bytes of Cyrillic UTF-8 letters would be
        // negative and be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          return Fail(
              Errorf("control character U+{:04X} is not allowed in XML", static_cast<unsigned>(c)));
        }
        out.push_back(c);
    }
  }
  return Ok();
}

namespace {

// Element and attribute names go out unescaped, so they must already be valid XML names.
Status Write(std::string& out, const XmlElement& e) {
  out += '<';
  out += e.Name;
  for (const auto& [name, value] : e.Attrs) {
    out += ' ';
    out += name;
    out += "=\"";
    TAVRIX_RETURN_IF_ERROR(AppendAttrEscaped(out, value));
    out += '"';
  }
  out += '>';
  for (const XmlElement& c : e.Children) TAVRIX_RETURN_IF_ERROR(Write(out, c));
  out += "</";
  out += e.Name;
  out += '>';
  return Ok();
}

}  // namespace

XmlElement CommandElement(std::string_view cmd) {
  XmlElement e("RK7CMD");
  e.Attr("CMD", cmd);
  return e;
}

XmlElement codeRef(std::string_view element, std::string_view code) {
  XmlElement e{std::string(element)};
  e.Attr("code", code);
  return e;
}

Result<std::string> WriteXML(const XmlElement& e) {
  std::string out;
  TAVRIX_RETURN_IF_ERROR(Write(out, e));
  return out;
}

Result<std::string> envelope(const XmlElement& cmd) {
  XmlElement query("RK7Query");
  query.Children.push_back(cmd);
  std::string doc(kRequestDeclaration);
  if (auto st = Write(doc, query); !st) {
    return Fail(MakeError(ErrKind::kCommand,
                          fmt::format("the request carries a character XML cannot represent: {}",
                                      st.error().text())));
  }
  auto encoded = cp1251::Encode(doc);
  if (!encoded) {
    return Fail(MakeError(ErrKind::kCommand,
                          fmt::format("the request carries a character {} cannot represent: {}",
                                      "windows-1251", encoded.error().text())));
  }
  return std::move(*encoded);
}

}  // namespace tavrix::rk7
