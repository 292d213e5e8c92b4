// Windows file helpers: atomic replace, private access lists, UTF-8 paths in errors.
#include <windows.h>

#include <aclapi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "base/temp_dir_testing.h"
#include "platform/fs.h"
#include "platform/sysinfo.h"

namespace tavrix::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class FsWinTest : public testing::Test {
 protected:
  // A path inside a fresh scratch folder; the tests make it themselves.
  TempDir tmp_{"tavrix-fs"};
  fs::path dir_ = tmp_.path() / "t";
};

struct Ace {
  std::string sid;  // SDDL form: "SY", "BA", ... or "S-1-..."
  DWORD mask;
  BYTE flags;
  bool operator==(const Ace&) const = default;
};

void PrintTo(const Ace& a, std::ostream* os) {
  *os << a.sid << " mask=0x" << std::hex << a.mask << " flags=0x" << int{a.flags} << std::dec;
}

// Wine keeps no access lists: it folds a new file's list into Unix mode bits and reads
// back a list made from them.
bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct Dacl {
  bool is_protected = false;
  std::vector<Ace> allowed;
  int others = 0;  // entries that are not plain "allow" entries
};

std::string SidText(PSID sid) {
  if (::IsWellKnownSid(sid, WinLocalSystemSid)) return "SY";
  if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return "BA";
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::wstring w(text);
  ::LocalFree(text);
  return std::string(w.begin(), w.end());
}

Dacl DaclOf(const fs::path& p) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &acl, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << p;
  Dacl out;
  if (rc != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* raw = nullptr;
    ::GetAce(acl, i, &raw);
    auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++out.others;
      continue;
    }
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    out.allowed.push_back({SidText(&ace->SidStart), ace->Mask,
                           static_cast<BYTE>(header->AceFlags & VALID_INHERIT_FLAGS)});
  }
  ::LocalFree(sd);
  return out;
}

TEST_F(FsWinTest, AtomicWriteReplacesContentAndLeavesNoTemporary) {
  ASSERT_TRUE(MakeDirs(dir_ / "a" / "b"));
  auto file = dir_ / "a" / "b" / "x.json";
  ASSERT_TRUE(WriteFileAtomic(file, "first"));
  ASSERT_TRUE(WriteFileAtomic(file, std::string("sec\0ond\r\n", 9)));
  EXPECT_EQ(*ReadFile(file), std::string("sec\0ond\r\n", 9));
  ASSERT_TRUE(WriteFileAtomic(file, ""));
  EXPECT_EQ(*ReadFile(file), "");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_ / "a" / "b")) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(SyncDir(dir_ / "a"));
}

// Permission bits mean nothing here: a private file or folder must carry an access list
// of its own that only SYSTEM and the Administrators group pass, and a private folder must
// hand it down to files other code creates inside.
TEST_F(FsWinTest, PrivateFilesAndFoldersAdmitOnlySystemAndAdministrators) {
  if (UnderWine()) GTEST_SKIP() << "wine keeps no access lists";
  const BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  ASSERT_TRUE(MakeDirs(dir_ / "data" / "spool"));
  for (const auto& d : {dir_ / "data", dir_ / "data" / "spool"}) {
    SCOPED_TRACE(d.string());
    Dacl dacl = DaclOf(d);
    EXPECT_TRUE(dacl.is_protected);
    EXPECT_EQ(dacl.others, 0);
    EXPECT_THAT(dacl.allowed, UnorderedElementsAre(Ace{"SY", FILE_ALL_ACCESS, kInherit},
                                                   Ace{"BA", FILE_ALL_ACCESS, kInherit}));
  }

  auto file = dir_ / "data" / "secrets.bin";
  ASSERT_TRUE(WriteFileAtomic(file, "sealed", 0600));
  // Replacing keeps the file private.
  ASSERT_TRUE(WriteFileAtomic(file, "sealed again", 0600));
  Dacl dacl = DaclOf(file);
  EXPECT_TRUE(dacl.is_protected);
  EXPECT_EQ(dacl.others, 0);
  EXPECT_THAT(dacl.allowed,
              UnorderedElementsAre(Ace{"SY", FILE_ALL_ACCESS, 0}, Ace{"BA", FILE_ALL_ACCESS, 0}));

  auto other = dir_ / "data" / "spool" / "state.db";
  std::ofstream(other) << "x";
  std::vector<std::string> sids;
  for (const auto& ace : DaclOf(other).allowed) sids.push_back(ace.sid);
  EXPECT_THAT(sids, UnorderedElementsAre("SY", "BA"));
}

TEST_F(FsWinTest, SharedModesKeepTheInheritedSecurity) {
  if (UnderWine()) GTEST_SKIP() << "wine keeps no access lists";
  ASSERT_TRUE(MakeDirs(dir_ / "pub", 0755));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "pub" / "f.txt", "x", 0644));
  EXPECT_FALSE(DaclOf(dir_ / "pub").is_protected);
  EXPECT_FALSE(DaclOf(dir_ / "pub" / "f.txt").is_protected);
}

TEST_F(FsWinTest, NonAsciiPathsWorkAndErrorsNameThemInUtf8) {
  const std::string name = "\xd0\xba\xd0\xb0\xd1\x81\xd1\x81\xd0\xb0";  // "касса"
  fs::path dir = dir_ / fs::path(std::u8string(name.begin(), name.end()));
  ASSERT_TRUE(MakeDirs(dir));
  ASSERT_TRUE(WriteFileAtomic(dir / "f", "data"));
  EXPECT_EQ(*ReadFile(dir / "f"), "data");

  auto r = ReadFile(dir / "missing.txt");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("open "));
  EXPECT_THAT(r.error().text(), HasSubstr(name + "\\missing.txt: "));

  auto w = WriteFileAtomic(dir_ / "no-dir" / "f", "x");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().text(), HasSubstr("no-dir"));
  EXPECT_FALSE(SyncDir(dir_ / "no-dir"));
  EXPECT_FALSE(MakeDirs(dir / "f" / "sub"));  // a file stands where a folder should be
}

// The log's writer moves the file aside while `status` or a log upload reads it.
TEST_F(FsWinTest, SharedReaderLetsTheFileBeRenamedWhileOpen) {
  fs::create_directories(dir_);
  ASSERT_TRUE(WriteFileAtomic(dir_ / "tavrix.log", "line\n").has_value());
  std::FILE* f = OpenSharedForRead(dir_ / "tavrix.log");
  ASSERT_NE(f, nullptr);
  std::error_code ec;
  fs::rename(dir_ / "tavrix.log", dir_ / "tavrix-old.log", ec);
  EXPECT_FALSE(ec) << ec.message();
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
  std::fclose(f);
  EXPECT_EQ(OpenSharedForRead(dir_ / "missing.log"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(SysInfoWinTest, DescribesThisProcessAndMachine) {
  fs::path exe = ExecutablePath();
  EXPECT_TRUE(fs::exists(exe)) << exe;
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.extension(), ".exe");
  EXPECT_EQ(ExecutableDir(), exe.parent_path());
  EXPECT_FALSE(HostName().empty());
  EXPECT_EQ(OsName(), "windows");
}

}  // namespace
}  // namespace tavrix::platform
