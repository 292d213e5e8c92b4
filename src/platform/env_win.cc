/*
 * Splits the wide command line into UTF-8 arguments, falling back to main's argv when the split
 * fails.
 */
#include <windows.h>

#include <shellapi.h>
#include <stdlib.h>

#include "platform/env.h"
#include "platform/win_util_win.h"

namespace tavrix::platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  // With argc 0 both ends are argv, so the result is empty.
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(win::Utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace tavrix::platform
