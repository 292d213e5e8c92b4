// The windows-1251 code page (Cyrillic), converted to and from UTF-8.
//
// Thread-safety: pure functions over constant tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrix::cp1251 {

// Converts windows-1251 bytes to UTF-8. Never fails: the one unassigned byte (0x98) becomes
// U+FFFD.
std::string Decode(std::string_view bytes);

// The Unicode code point of one windows-1251 byte (U+FFFD for the unassigned 0x98).
char32_t DecodeByte(unsigned char b);

// The windows-1251 byte of one code point, or nothing when the code page has no form for it
// (U+FFFD included).
std::optional<unsigned char> EncodeRune(char32_t c);

// Converts UTF-8 text to windows-1251. Fails on invalid UTF-8 and on a character the code
// page cannot carry; the error names the character and its byte offset.
Result<std::string> Encode(std::string_view utf8);

}  // namespace tavrix::cp1251
