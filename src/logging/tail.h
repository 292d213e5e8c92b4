// Tail: the last lines of a text file, reading at most a bounded number of bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace tavrix::logging {

// Reads the last `max_bytes` of the file at `path` (the first piece may then be a partial
// line), splits it at every line feed (a text ending in one yields an empty last piece),
// keeps the last `lines` pieces and joins them with line feeds. So a file of 300 complete
// lines read with lines=200 gives its last 199 lines and a final line feed. The file is
// opened with delete sharing, so the writer can rotate it meanwhile. Errors opening,
// sizing, positioning or reading the file are returned.
Result<std::string> Tail(const std::filesystem::path& path, int lines, int64_t max_bytes);

}  // namespace tavrix::logging
