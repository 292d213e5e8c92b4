// The machine sealer on Windows: the system's data protection (DPAPI) in machine scope.
//
// CryptProtectData and CryptUnprotectData are bound by name from crypt32.dll on first use,
// so the executable does not import crypt32 for them and a machine where the library is
// missing gets an error instead of a failed start.
#include <windows.h>

#include <wincrypt.h>

#include <cstdint>
#include <mutex>

#include "platform/sealer.h"
#include "platform/win_util_win.h"

namespace tavrix::platform {
namespace {

// Both procedures share one shape; only the description out-parameter differs, and it is
// always passed empty.
using DpapiProc = BOOL(WINAPI*)(DATA_BLOB* in, void* description, DATA_BLOB* entropy,
                                void* reserved, void* prompt, DWORD flags, DATA_BLOB* out);

constexpr DWORD kUiForbidden = 0x1;   // CRYPTPROTECT_UI_FORBIDDEN
constexpr DWORD kLocalMachine = 0x4;  // CRYPTPROTECT_LOCAL_MACHINE
constexpr DWORD kFlags = kUiForbidden | kLocalMachine;

struct Binding {
  DpapiProc proc = nullptr;
  std::string error;
};

Binding Bind(const char* name) {
  HMODULE lib = ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) {
    return {nullptr, fmt::format("load crypt32.dll: {}", win::SystemErrorText(::GetLastError()))};
  }
  auto proc = reinterpret_cast<DpapiProc>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
  if (proc == nullptr) {
    return {nullptr, fmt::format("find {} in crypt32.dll: {}", name,
                                 win::SystemErrorText(::GetLastError()))};
  }
  return {proc, ""};
}

const Binding& Procedure(bool protect) {
  static std::once_flag protect_once, unprotect_once;
  static Binding protect_binding, unprotect_binding;
  if (protect) {
    std::call_once(protect_once, [] { protect_binding = Bind("CryptProtectData"); });
    return protect_binding;
  }
  std::call_once(unprotect_once, [] { unprotect_binding = Bind("CryptUnprotectData"); });
  return unprotect_binding;
}

Result<std::string> DpapiCall(bool protect, std::string_view input) {
  const Binding& b = Procedure(protect);
  if (b.proc == nullptr) return Fail(Error(b.error));
  if (input.size() > UINT32_MAX)
    return Failf("dpapi: input of {} bytes is too large", input.size());

  DATA_BLOB in{};
  if (!input.empty()) {
    in.cbData = static_cast<DWORD>(input.size());
    // The procedures only read the input.
    in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(input.data()));
  }
  DATA_BLOB out{};
  ::SetLastError(0);
  if (!b.proc(&in, nullptr, nullptr, nullptr, nullptr, kFlags, &out)) {
    DWORD code = ::GetLastError();
    if (code != 0) return Fail(Error(win::SystemErrorText(code)));
    return Fail(Error("dpapi: call failed"));
  }
  std::string result;
  if (out.pbData != nullptr && out.cbData > 0) {
    result.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  }
  if (out.pbData != nullptr) ::LocalFree(out.pbData);
  return result;
}

class DpapiSealer : public Sealer {
 public:
  Result<std::string> Seal(std::string_view plain) override { return DpapiCall(true, plain); }
  Result<std::string> Open(std::string_view sealed) override { return DpapiCall(false, sealed); }
};

}  // namespace

std::unique_ptr<Sealer> NewMachineSealer() { return std::make_unique<DpapiSealer>(); }

}  // namespace tavrix::platform
