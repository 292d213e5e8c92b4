#include "logging/tail.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/fs.h"

namespace tavrix::logging {
namespace {

Error OsError(std::string_view op, const std::filesystem::path& p, int err) {
  return Errorf("{} {}: {}", op, p.string(), std::strerror(err));
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Result<std::string> Tail(const std::filesystem::path& path, int lines, int64_t max_bytes) {
  std::unique_ptr<std::FILE, FileCloser> f(platform::OpenSharedForRead(path));
  if (!f) return Fail(OsError("open", path, errno));
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return Fail(OsError("stat", path, errno));
  long size = std::ftell(f.get());
  if (size < 0) return Fail(OsError("stat", path, errno));
  long start = 0;
  if (max_bytes >= 0 && size > max_bytes) start = size - static_cast<long>(max_bytes);
  if (std::fseek(f.get(), start, SEEK_SET) != 0) return Fail(OsError("seek", path, errno));

  std::string text;
  text.reserve(static_cast<size_t>(size - start));
  char buf[64 * 1024];
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    text.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return Fail(OsError("read", path, errno));
      break;
    }
  }

  // Walk back over the last `lines` pieces: the result starts right after the lines-th line
  // feed from the end, or at the start when there are not that many pieces.
  if (lines <= 0) return std::string();
  size_t begin = 0;
  size_t pos = text.size();
  int seen = 0;
  while (pos > 0) {
    size_t lf = text.rfind('\n', pos - 1);
    if (lf == std::string::npos) break;
    if (++seen == lines) {
      begin = lf + 1;
      break;
    }
    pos = lf;
  }
  return text.substr(begin);
}

}  // namespace tavrix::logging
