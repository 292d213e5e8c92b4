// Small helpers shared by the Windows platform files: UTF-8/UTF-16 conversion, system
// error texts and the private security descriptor for the agent's own files.
//
// Our texts are UTF-8; the Windows API takes UTF-16. Paths are shown in UTF-8 (never in
// the ANSI code page, which cannot hold every name).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrix::platform::win {

inline std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string Utf8(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

inline std::string PathText(const std::filesystem::path& p) { return Utf8(p.native()); }

// The system's message for an error code, without the trailing line end; "error N" when
// the system has no message for it.
inline std::string SystemErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buf),
      0, nullptr);
  if (n == 0) {
    n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  }
  std::string text;
  if (n != 0 && buf != nullptr) text = Utf8(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = fmt::format("error {}", code);
  return text;
}

// "<op> <path>: <system message>", the form of the Linux file errors.
inline Error PathError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return Errorf("{} {}: {}", op, PathText(path), SystemErrorText(code));
}

}  // namespace tavrix::platform::win
