// The lines OpenVPN's management interface sends, read into events, and the
// commands the helper sends back. Only what the helper acts on is decoded;
// everything else is Other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kova::helper {

struct MgmtState {       // ">STATE:time,NAME,detail,local,remote,port,..."
    std::string name;    // CONNECTING, WAIT, AUTH, GET_CONFIG, ASSIGN_IP, ADD_ROUTES,
                         // CONNECTED, RECONNECTING, EXITING, RESOLVE, TCP_CONNECT, ...
    std::string detail;  // e.g. SUCCESS, tls-error, ping-restart, auth-failure
    std::string remoteAddress;
};
struct MgmtByteCount {  // ">BYTECOUNT:in,out"
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};
struct MgmtLog {  // ">LOG:time,flags,text"
    std::string text;
};
struct MgmtFatal {  // ">FATAL:text"
    std::string text;
};
struct MgmtPasswordRequest {  // ">PASSWORD:Need 'Auth' username/password"
    std::string what;         // the quoted type, e.g. Auth, Private Key
    bool failed = false;      // ">PASSWORD:Verification Failed: ..."
};
struct MgmtHold {};
struct MgmtOther {
    std::string line;
};

using MgmtEvent = std::variant<MgmtState, MgmtByteCount, MgmtLog, MgmtFatal, MgmtPasswordRequest,
                               MgmtHold, MgmtOther>;

// One line (without its LF; a trailing CR is dropped). Texts in the event are valid
// UTF-8, invalid bytes replaced by U+FFFD: they travel on to the application in JSON,
// which cannot carry anything else, and OpenVPN passes on what a server sends.
[[nodiscard]] MgmtEvent parseManagementLine(std::string_view line);

// Splits what the management socket delivers into lines, wherever the reads cut it.
// One per connection; not thread-safe.
class ManagementLineReader {
  public:
    // No line is that long: a longer unfinished one is dropped rather than kept growing.
    static constexpr std::size_t kMaxPendingBytes = 1024 * 1024;

    // Takes the next bytes read and calls `line` with each line they complete, in order.
    template <class LineHandler>
    void append(std::string_view bytes, LineHandler&& line) {
        input_.append(bytes);
        std::size_t start = 0;
        for (std::size_t nl; (nl = input_.find('\n', start)) != std::string::npos; start = nl + 1) {
            line(std::string_view(input_).substr(start, nl - start));
        }
        input_.erase(0, start);
        if (input_.size() > kMaxPendingBytes) input_.clear();
    }

  private:
    std::string input_;
};

// `text` with every byte that is not part of a well-formed UTF-8 sequence replaced by
// U+FFFD.
[[nodiscard]] std::string validUtf8(std::string_view text);

// The reason after "AUTH_FAILED" when the log line reports the server's
// refusal ("AUTH: Received control message: AUTH_FAILED,REASON"); "" when the
// refusal carries no reason; nothing for any other line.
[[nodiscard]] std::optional<std::string> authFailureReason(std::string_view logText);

// The options of a pushed reply ("PUSH: Received control message: 'PUSH_REPLY,...'").
[[nodiscard]] std::optional<std::vector<std::string>> pushedOptions(std::string_view logText);

// A management command argument in double quotes with '\\' and '"' escaped.
[[nodiscard]] std::string quoteManagementArgument(std::string_view text);

}  // namespace kova::helper
