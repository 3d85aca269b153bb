// Server records for tests, written as the JSON a directory would carry and read
// through the application's one record reader.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "discovery/ServerRecordReader.h"

namespace kova {

inline void PrintTo(const ServerRecord& record, std::ostream* out) {
    *out << serverRecordJson(record).dump();
}

namespace test {

inline ServerRecord record(const Json& entry) {
    auto read = serverRecordFromJson(entry);
    if (!read) {
        ADD_FAILURE() << "not a server record: " << entry.dump();
        return ServerRecord(ServerFields{});
    }
    return *read;
}

inline ServerList records(const Json& entries) {
    return serverListFromJson(entries);
}

inline ServerDirectory directory(const Json& document) {
    auto read = readServerDirectory(document.dump());
    if (!read) {
        ADD_FAILURE() << "not a directory: " << document.dump();
        return ServerDirectory{};
    }
    return *read;
}

}  // namespace test
}  // namespace kova
