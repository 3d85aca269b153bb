// Bytes from a local peer on the helper's socket: cut into frames in pieces of
// varying size, each body read as a message and its arguments decoded as the helper
// protocol would. A message that reads back is written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "ipc/Frame.h"
#include "ipc/HelperProtocol.h"
#include "ipc/Message.h"

namespace {

void decodeArguments(const kova::ipc::Message& message) {
    using namespace kova;
    if (const auto* request = std::get_if<ipc::Request>(&message)) {
        (void)decodeConnectRequest(request->arguments);
    } else if (const auto* reply = std::get_if<ipc::Reply>(&message)) {
        (void)decodeConnectReply(reply->values);
        (void)decodeDisconnectReply(reply->values);
        (void)decodeStatusReply(reply->values);
        (void)decodeVersionReply(reply->values);
    } else {
        (void)decodeStateReport(std::get<ipc::Push>(message).arguments);
    }
}

void readBody(const std::string& body) {
    using namespace kova::ipc;
    auto message = parseMessage(body);
    if (!message) return;
    decodeArguments(message.value());
    auto frame = encodeMessage(message.value());
    KOVA_FUZZ_CHECK(frame.has_value());
    FrameReader again;
    again.feed(frame->data(), frame->size());
    std::string reread;
    KOVA_FUZZ_CHECK(again.next(reread) == FrameReader::Status::Frame);
    auto second = parseMessage(reread);
    KOVA_FUZZ_CHECK(second.ok());
    auto frame2 = encodeMessage(second.value());
    KOVA_FUZZ_CHECK(frame2 == frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kova::ipc::FrameReader;
    if (size == 0) return 0;
    // The first byte chooses how the rest arrives: in pieces of 1 to 256 bytes.
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    FrameReader reader;
    std::string body;
    for (std::size_t offset = 0; offset < length; offset += piece) {
        reader.feed(bytes + offset, std::min(piece, length - offset));
        for (;;) {
            const auto status = reader.next(body);
            if (status == FrameReader::Status::Oversized) return 0;
            if (status == FrameReader::Status::NeedMore) break;
            readBody(body);
        }
    }
    return 0;
}
