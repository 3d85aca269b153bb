/*
 * Checks the download route over real HTTP: byte ranges, the If-Range comparison with the file's
 * ETag, a transfer cut part way, and names that must answer 404. Every test starts from a fixture
 * that has written a 1000-byte file into the served folder and fetched it once to learn its ETag.
 * The tests then rewrite the file or plan faults through the in-process backend and judge the
 * outcome from the client's side.
 */
#include "core/Files.h"
#include "tests/tools/DevBackendFixture.h"

using kova::test::DevBackendFixture;

namespace {

class DevBackendDownload : public DevBackendFixture {
  protected:
    void SetUp() override {
        DevBackendFixture::SetUp();
        // The alphabet repeats every 26 bytes, so a slice taken at a slightly wrong offset differs
        // in the body comparison. Byte 990, for example, is 990 % 26 = 2, a 'c'.
        for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
        ASSERT_FALSE(kova::writeFileAtomically(downloads + "/pkg one.bin", content));
        // The space travels as %20 here, while setFault below is given the decoded path with a
        // plain space.
        path = "/api/download/pkg%20one.bin";
        auto first = client->Get(path);
        ASSERT_TRUE(first);
        etag = first->get_header_value("ETag");
        ASSERT_FALSE(etag.empty());
    }

    std::string content;
    std::string path;
    std::string etag;
};

}  // namespace

TEST_F(DevBackendDownload, RangeIsHonouredOnlyWhileIfRangeNamesThisVersion) {
    struct Row {
        const char* name;
        httplib::Headers headers;
        int status;
        std::string body;
        std::string contentRange;
    };
    // Offsets count from 0, so the last byte is 999: "bytes=-5" means 995-999, and "bytes=1000-"
    // starts just past the end and gets 416 with only the total size.
    const Row rows[] = {
        {"whole file", {}, 200, content, ""},
        {"open range", {{"Range", "bytes=990-"}}, 206, content.substr(990), "bytes 990-999/1000"},
        {"closed range", {{"Range", "bytes=0-9"}}, 206, content.substr(0, 10), "bytes 0-9/1000"},
        {"suffix range", {{"Range", "bytes=-5"}}, 206, content.substr(995), "bytes 995-999/1000"},
        {"matching If-Range",
         {{"Range", "bytes=500-"}, {"If-Range", etag}},
         206,
         content.substr(500),
         "bytes 500-999/1000"},
        {"stale If-Range", {{"Range", "bytes=500-"}, {"If-Range", "\"old\""}}, 200, content, ""},
        {"several ranges", {{"Range", "bytes=0-1,5-6"}}, 200, content, ""},
        // Ranges that do not parse are ignored, not refused.
        {"backwards range", {{"Range", "bytes=5-2"}}, 200, content, ""},
        {"other unit", {{"Range", "items=0-1"}}, 200, content, ""},
        {"no numbers", {{"Range", "bytes=x-y"}}, 200, content, ""},
        {"past the end", {{"Range", "bytes=1000-"}}, 416, "", "bytes */1000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = client->Get(path, row.headers);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, row.status);
        EXPECT_EQ(result->body, row.body);
        // A missing header reads as an empty string, so the rows with "" also require that no
        // Content-Range was sent.
        EXPECT_EQ(result->get_header_value("Content-Range"), row.contentRange);
    }
}

TEST_F(DevBackendDownload, ChangedFileGetsNewValidator) {
    // The ETag from SetUp now names the old content, so the range must be dropped and all 1004
    // bytes sent; a tail of the new file would not fit the old beginning.
    ASSERT_FALSE(kova::writeFileAtomically(downloads + "/pkg one.bin", content + "more"));
    auto result = client->Get(path, {{"Range", "bytes=500-"}, {"If-Range", etag}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, content + "more");
    EXPECT_NE(result->get_header_value("ETag"), etag);
}

TEST_F(DevBackendDownload, CutTransferDropsTheConnectionPartWay) {
    backend->setFault("/api/download/pkg one.bin", {.cutAfterBytes = 300, .times = 1});
    std::string received;
    auto cut = client->Get(path, [&](const char* data, size_t length) {
        received.append(data, length);
        return true;
    });
    EXPECT_FALSE(cut);  // the body ended before its declared length
    EXPECT_EQ(received, content.substr(0, 300));

    // Bytes 0-299 arrived before the cut, so the resume starts at 300. The fault was planned for
    // one request only, and the unchanged ETag lets the range stand.
    auto resumed = client->Get(path, {{"Range", "bytes=300-"}, {"If-Range", etag}});
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->status, 206);
    EXPECT_EQ(received + resumed->body, content);
}

TEST_F(DevBackendDownload, UnknownOrOutsideNamesAreNotFoundAndFaultsApply) {
    // This file really exists beside the served folder, so a 404 for "..%2Foutside.bin" shows the
    // name was refused, not that nothing was there.
    ASSERT_FALSE(kova::writeFileAtomically(dir.file("outside.bin"), "secret"));
    for (const char* name :
         {"/api/download/missing.bin", "/api/download/..%2Foutside.bin", "/api/download/.."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(client->Get(name)->status, 404);
    }
    backend->setFault("/api/download/pkg one.bin", {.status = 502, .times = 1});
    EXPECT_EQ(client->Get(path)->status, 502);
    EXPECT_EQ(client->Get(path)->status, 200);
}
