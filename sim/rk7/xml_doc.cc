/*
 * Turns XML bytes into a tree of XElem values and turns such trees back into bytes. ParseDoc gives
 * expat a ParseState, and the callbacks fill it as tags open, text arrives and tags close; expat
 * hands them UTF-8, so the tree is UTF-8 whatever the input encoding. Writing goes the other way:
 * WriteElem escapes the tree into UTF-8, and a code page conversion, if asked for, runs last over
 * the finished string. One table drives the expat encoding hook and both conversions.
 */
#include "sim/rk7/xml_doc.h"

#include <expat.h>

#include <array>
#include <cstdint>

namespace tavrix::sim::rk7 {

namespace {

// Indexed by byte minus 0x80. A zero entry marks a byte with no character, here index 24, which is
// byte 0x98; every reader of the table has to handle it.
constexpr std::array<uint16_t, 128> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// Picks the sequence length from the size of cp. For 0x0410 the two-byte branch gives 0xC0 | 0x10
// and 0x80 | 0x10, so the bytes are D0 90.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i]; advances i. Invalid bytes give U+FFFD.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  // The caller must ensure i < s.size(). The high bits of the lead byte give the length; 0 means
  // it cannot start a sequence.
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      // Skips only the lead byte, so decoding resumes at the byte that broke the sequence. D0 41
      // gives U+FFFD and then 'A', not one lost letter.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Folds ASCII letters only; other bytes must match exactly, so Cyrillic names are compared with
// case.
bool EqFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The stack holds the open elements, innermost last, as pointers into the tree under root. They
// stay valid because children are added only to the innermost element: a vector that reallocates
// moves closed siblings, never an element still on the stack.
struct ParseState {
  std::vector<XElem*> stack;
  std::unique_ptr<XElem> root;
};

void OnStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto* st = static_cast<ParseState*>(ud);
  XElem e(name);
  // Expat passes names and values alternately, ended by a null pointer, hence the step of two.
  for (int i = 0; atts[i] != nullptr; i += 2) e.attrs.emplace_back(atts[i], atts[i + 1]);
  if (st->stack.empty()) {
    st->root = std::make_unique<XElem>(std::move(e));
    st->stack.push_back(st->root.get());
  } else {
    // An empty child is added first and then overwritten, so the stack points at the element's
    // final place in its parent, not at the local e.
    st->stack.push_back(&st->stack.back()->AddChild(""));
    *st->stack.back() = std::move(e);
  }
}

void OnEnd(void* ud, const XML_Char*) {
  auto* st = static_cast<ParseState*>(ud);
  if (!st->stack.empty()) st->stack.pop_back();
}

void OnText(void* ud, const XML_Char* s, int len) {
  auto* st = static_cast<ParseState*>(ud);
  // Expat may split one run of text over several calls, so pieces are appended. Text around
  // children is joined too: a<b/>c leaves "ac" in the parent.
  if (!st->stack.empty()) st->stack.back()->text.append(s, static_cast<size_t>(len));
}

// Expat calls this for an encoding it does not know itself. Returning an error makes the parse
// fail.
int OnUnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
  std::string_view n(name);
  if (!EqFold(n, "windows-1251") && !EqFold(n, "cp1251")) return XML_STATUS_ERROR;
  for (int i = 0; i < 128; ++i) info->map[i] = i;
  for (int i = 0; i < 128; ++i) {
    // In an expat map, -1 marks a byte as invalid, so meeting it in the input is a parse error
    // rather than a replacement character.
    info->map[128 + i] = kCp1251High[i] == 0 ? -1 : kCp1251High[i];
  }
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

// A parser turns raw line breaks and tabs in attribute values into spaces, and a raw carriage
// return into a newline anywhere. Writing them as references lets the values survive a round trip.
void Escape(std::string& out, std::string_view s, bool attr) {
  for (char c : s) {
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
        out += attr ? "&quot;" : "\"";
        break;
      case '\n':
        out += attr ? "&#10;" : "\n";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += attr ? "&#9;" : "\t";
        break;
      default:
        out.push_back(c);
    }
  }
}

// Writes all the text before the children, so the position of text between children is not kept.
// Names are written unescaped and must already be valid XML names.
void WriteElem(std::string& out, const XElem& e) {
  out += '<';
  out += e.name;
  for (const auto& [k, v] : e.attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    Escape(out, v, true);
    out += '"';
  }
  if (e.children.empty() && e.text.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  Escape(out, e.text, false);
  for (const XElem& c : e.children) WriteElem(out, c);
  out += "</";
  out += e.name;
  out += '>';
}

}  // namespace

// Appends without looking for an existing key, so set each key once: At() returns the first match,
// while WriteElem writes every entry.
XElem& XElem::Set(std::string key, std::string value) {
  attrs.emplace_back(std::move(key), std::move(value));
  return *this;
}

XElem& XElem::Add(XElem child) {
  children.push_back(std::move(child));
  return *this;
}

// The reference is good only until the next child is added to the same parent, since the vector
// may then move its elements.
XElem& XElem::AddChild(std::string n) {
  children.emplace_back(std::move(n));
  return children.back();
}

// An attribute that is present but empty also gives an empty string; use Has() to tell the two
// apart.
std::string XElem::At(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (EqFold(k, key)) return v;
  }
  return {};
}

bool XElem::Has(std::string_view key) const {
  for (const auto& kv : attrs) {
    if (EqFold(kv.first, key)) return true;
  }
  return false;
}

const XElem* XElem::Child(std::string_view n) const {
  for (const XElem& c : children) {
    if (EqFold(c.name, n)) return &c;
  }
  return nullptr;
}

// Keeps document order. The pointers refer into children, so they must not outlive this element or
// a change to its child list.
std::vector<const XElem*> XElem::ChildrenNamed(std::string_view n) const {
  std::vector<const XElem*> out;
  for (const XElem& c : children) {
    if (EqFold(c.name, n)) out.push_back(&c);
  }
  return out;
}

Result<XElem> ParseDoc(std::string_view bytes) {
  // A null encoding leaves the choice to the document's own declaration or byte order mark.
  XML_Parser p = XML_ParserCreate(nullptr);
  if (p == nullptr) return Failf("xml: out of memory");
  ParseState st;
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  XML_SetUnknownEncodingHandler(p, OnUnknownEncoding, nullptr);
  XML_Status s = XML_Parse(p, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
  if (s != XML_STATUS_OK) {
    // The message is built before the parser is freed because the error code and line number are
    // read from it.
    auto err = Errorf("xml: {} at line {}", XML_ErrorString(XML_GetErrorCode(p)),
                      XML_GetCurrentLineNumber(p));
    XML_ParserFree(p);
    return Fail(std::move(err));
  }
  XML_ParserFree(p);
  if (!st.root) return Failf("xml: no element");
  return std::move(*st.root);
}

std::string WriteDoc(const XElem& root, std::string_view encoding) {
  std::string out = "<?xml version=\"1.0\" encoding=\"";
  out += encoding;
  out += "\"?>\n";
  WriteElem(out, root);
  // Converting after escaping keeps the ampersand of new references intact: U+4E2D becomes
  // &#20013;, where the reverse order would give &amp;#20013;.
  if (EqFold(encoding, "windows-1251")) return Utf8ToCp1251(out);
  return out;
}

std::string Cp1251ToUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  for (char c : in) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      uint16_t cp = kCp1251High[b - 0x80];
      // Here an unassigned byte becomes U+FFFD, unlike in ParseDoc, where it fails the parse.
      AppendUtf8(out, cp == 0 ? 0xFFFD : cp);
    }
  }
  return out;
}

std::string Utf8ToCp1251(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    uint32_t cp = NextCodePoint(in, i);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    // A zero entry cannot match, since cp is at least 0x80 here. U+0410 is found at index 64 and
    // gives byte 0xC0. Malformed UTF-8 arrives as U+FFFD, which the table lacks, and comes out as
    // &#65533;.
    int found = -1;
    for (int k = 0; k < 128; ++k) {
      if (kCp1251High[k] == cp) {
        found = k;
        break;
      }
    }
    if (found >= 0) {
      out.push_back(static_cast<char>(0x80 + found));
    } else {
      out += "&#" + std::to_string(cp) + ";";
    }
  }
  return out;
}

}  // namespace tavrix::sim::rk7
