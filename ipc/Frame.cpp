/*
 * Turns a message body into one length-prefixed frame, and cuts a byte stream back into bodies. A
 * reader appends bytes with feed and calls next until it stops returning Frame; an offset marks
 * the consumed part of the buffer, so taking a frame need not move the bytes behind it.
 */
#include "ipc/Frame.h"

namespace kova::ipc {

std::optional<std::string> encodeFrame(std::string_view body) {
    if (body.size() > kMaxFrameBytes) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out;
    out.reserve(kFrameHeaderBytes + body.size());
    out.push_back(static_cast<char>((n >> 24) & 0xff));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
    out.append(body);
    return out;
}

FrameReader::Status FrameReader::next(std::string& body) {
    if (buffered() < kFrameHeaderBytes) return Status::NeedMore;
    // Read as unsigned bytes, since a negative char would sign-extend and corrupt the length; 00
    // 00 01 2c gives 300.
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                            (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    if (n > kMaxFrameBytes) return Status::Oversized;
    if (buffered() < kFrameHeaderBytes + n) return Status::NeedMore;
    body.assign(buffer_, offset_ + kFrameHeaderBytes, n);
    offset_ += kFrameHeaderBytes + n;
    // Compact once the consumed prefix dominates, keeping appends amortised.
    if (offset_ == buffer_.size()) {
        // A large frame's memory goes back once it is consumed, instead of staying
        // with an idle connection.
        if (buffer_.capacity() > 64 * 1024) {
            release();
        } else {
            buffer_.clear();
            offset_ = 0;
        }
    } else if (offset_ > 64 * 1024 && offset_ * 2 > buffer_.size()) {
        // With 70000 of 100000 bytes consumed, the 30000 unread bytes move to the front.
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    return Status::Frame;
}

}  // namespace kova::ipc
