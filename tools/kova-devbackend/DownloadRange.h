// How one download request is answered: the whole file, one byte range of it, or
// "range not satisfiable". Implements Range (a single "bytes=" range) and If-Range:
// a range is honoured only while the validator the client holds still names this
// version of the file, so a client never splices a new file onto an old prefix.
#pragma once

#include <string>

namespace kova::devbackend {

// Validators of the file version being served.
struct FileVersion {
    long long size = 0;
    std::string etag;          // strong, quoted
    std::string lastModified;  // HTTP date
};

struct RangePlan {
    int status = 200;  // 200, 206 or 416
    long long offset = 0;
    long long length = 0;
    std::string contentRange;  // empty for 200
};

// `range` and `ifRange` are the header values, empty when absent. A Range that does
// not parse, or asks for several ranges, is ignored (the whole file is sent).
[[nodiscard]] RangePlan planDownloadRange(const std::string& range, const std::string& ifRange,
                                          const FileVersion& file);

}  // namespace kova::devbackend
