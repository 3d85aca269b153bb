// Length-prefixed frames on a byte stream: a 4-byte big-endian body length, then
// the body (one JSON message). Bodies above kMaxFrameBytes are refused on both
// sides, so a peer can never make the other allocate without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova::ipc {

// Large enough for a configuration with inline keys plus a long split-tunnel
// route list, small enough to bound memory per connection.
inline constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kFrameHeaderBytes = 4;

// The frame for `body`, or nothing when the body is too large to send.
[[nodiscard]] std::optional<std::string> encodeFrame(std::string_view body);

// Collects bytes as they arrive and cuts them into frame bodies. Not thread-safe:
// one reader per connection.
class FrameReader {
  public:
    enum class Status { NeedMore, Frame, Oversized };

    void feed(const char* data, std::size_t size) { buffer_.append(data, size); }
    // Frame: `body` holds the next body. Oversized: the stream is unusable.
    [[nodiscard]] Status next(std::string& body);
    std::size_t buffered() const { return buffer_.size() - offset_; }
    // Memory held, used or not.
    std::size_t capacity() const { return buffer_.capacity(); }
    // Drops everything buffered and frees its memory.
    void release() {
        buffer_ = std::string();
        offset_ = 0;
    }

  private:
    std::string buffer_;
    std::size_t offset_ = 0;
};

}  // namespace kova::ipc
