// Small text helpers shared by every component.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::text {

// Trims Unicode white space (UTF-8) from both ends: ASCII space and controls \t\n\v\f\r,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::string_view TrimSpace(std::string_view s);

// Lower-cases ASCII letters only; other bytes are left as they are.
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Lower-cases UTF-8 text for the Latin-1, Latin Extended-A, Greek and Cyrillic letters;
// other characters, and invalid bytes, are kept.
std::string UnicodeLower(std::string_view s);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string_view> Split(std::string_view s, char sep);

// Decodes the UTF-8 sequence at s[i] into *cp and returns its length; 0 when the bytes there
// are not valid UTF-8 (truncated, overlong, a surrogate or beyond U+10FFFF).
size_t DecodeRune(std::string_view s, size_t i, char32_t* cp);
// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, char32_t cp);
bool ValidUtf8(std::string_view s);
// Replaces every byte that does not belong to a valid UTF-8 sequence by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Cuts `s` to at most `max_bytes`, never in the middle of a UTF-8 sequence.
std::string_view TruncateUtf8(std::string_view s, size_t max_bytes);

// `s` in double quotes with backslash escapes for quotes, backslashes, control characters
// and invalid UTF-8 bytes (as \xNN); for quoting outside text in error messages.
std::string QuoteText(std::string_view s);

// A signed 64-bit decimal integer: optional sign, digits only, in range. No trimming.
bool ParseInt64(std::string_view s, int64_t* out);

// 64-bit FNV-1a.
uint64_t Fnv1a64(std::string_view data);
uint64_t Fnv1a64(std::string_view data, uint64_t seed);

}  // namespace tavrix::text
