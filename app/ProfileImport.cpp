/*
 * Turns profile files into server records. The path functions judge a file by its extension,
 * readProfileFile reads it within a size limit as UTF-8, and multiProfileEntries tells a JSON
 * array of profiles from a plain profile. importedServerRecords and singleProfileRecord then build
 * a JSON dictionary per profile, add the endpoint that kova_parseRemote finds in its text, and let
 * serverRecordFromJson make the record or refuse it. Nothing is kept between calls.
 */
#include "app/ProfileImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "account/KeychainHelper.h"
#include "core/Localization.h"
#include "discovery/ServerRecordReader.h"

namespace kova {

namespace {

constexpr const char* kImportErrorDomain = "KOVAProfileImportErrorDomain";

// The blanks of a regular expression's \s within one line.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    // Taken as unsigned char because std::tolower is undefined for negative values, which the
    // bytes of non-ASCII text can be where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Compares the letters exactly as given; isDroppableProfilePath lower-cases first,
// isOpenableProfilePath does not.
bool isProfileExtension(std::string_view extension) {
    return std::any_of(std::begin(kProfileExtensions), std::end(kProfileExtensions),
                       [&](const char* e) { return extension == e; });
}

// Calls `each` with every line of `text`, without its line break.
template <class F>
void forEachLine(std::string_view text, F each) {
    std::size_t start = 0;
    // The comparison includes the end, so text ending in a line break yields a last empty line and
    // empty text yields one empty line. For "a\n" the starts are 0 and 2, then 3 ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A callback that returns true ends the walk.
        if (each(line)) return;
        start = end + 1;
    }
}

// "^remote\s+(\S+)(?:\s+(\d+))?" on one line.
bool matchRemote(std::string_view line, std::string& host, std::optional<long long>& port) {
    constexpr std::string_view kWord = "remote";
    if (line.substr(0, kWord.size()) != kWord) return false;
    std::size_t i = kWord.size();
    // Keeps out longer directives that begin with the same word: in "remote-cert-tls server" the
    // next character is "-". An indented line has already failed, since the word must open the
    // line.
    if (i >= line.size() || !isBlank(line[i])) return false;
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t hostStart = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i == hostStart) return false;
    host = std::string(line.substr(hostStart, i - hostStart));
    port.reset();
    const std::size_t hostEnd = i;
    while (i < line.size() && isBlank(line[i])) ++i;
    // Nothing follows the host, so the line matches without a port.
    if (i == hostEnd) return true;
    const std::size_t digitsStart = i;
    while (i < line.size() && isDigit(line[i])) ++i;
    // A word where the port would be, as in "remote alpha udp", still leaves a valid host.
    if (i == digitsStart) return true;
    // Leading zeros of any length are read past ("00000000000000000001194" is 1194); what
    // is left must be a port number, 1 to 65535, or there is no port (never a wrapped one).
    std::size_t significant = digitsStart;
    while (significant < i && line[significant] == '0') ++significant;
    constexpr std::size_t kMaxPortDigits = 5;
    constexpr long long kMaxPort = 65535;
    // The digit limit also keeps the sum below from overflowing. "000443" leaves three digits and
    // gives 443; "70000" passes this test but fails the range check, and "0" leaves no digits, a
    // value of 0 and so no port.
    if (i - significant > kMaxPortDigits) return true;
    long long value = 0;
    for (std::size_t d = significant; d < i; ++d) value = value * 10 + (line[d] - '0');
    if (value >= 1 && value <= kMaxPort) port = value;
    return true;
}

// "^proto\s+(tcp|udp)" on one line, case-insensitively; the protocol lower-cased.
std::optional<std::string> matchProto(std::string_view line) {
    // Lower-cases the text but not the word, so callers must pass the word in lower case.
    const auto startsWithNoCase = [](std::string_view text, std::string_view word) {
        return text.size() >= word.size() && lowerAscii(text.substr(0, word.size())) == word;
    };
    if (!startsWithNoCase(line, "proto")) return std::nullopt;
    // The length of "proto".
    std::size_t i = 5;
    if (i >= line.size() || !isBlank(line[i])) return std::nullopt;
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::string_view rest = line.substr(i);
    // A prefix is enough, so "tcp-client" and "tcp4" both give "tcp".
    if (startsWithNoCase(rest, "tcp")) return std::string("tcp");
    if (startsWithNoCase(rest, "udp")) return std::string("udp");
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    const auto blank = [](char c) { return isBlank(c) || c == '\n'; };
    std::size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

// "label" or "name": a text as it is, a number as written; anything else gives nothing.
std::optional<std::string> displayValue(const Json& entry, std::string_view key) {
    const Json* value = jsonMember(entry, key);
    if (!value || value->is_null()) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return serializeJson(*value);
    return std::nullopt;
}

std::string withoutExtension(const std::string& fileName) {
    const std::string extension = pathExtension(fileName);
    // Takes off the extension and its dot: "office.ovpn" has 11 characters, less 4 and 1 leaves
    // "office". A name ending in a bare dot has an empty extension and stays whole.
    return extension.empty() ? fileName
                             : fileName.substr(0, fileName.size() - extension.size() - 1);
}

// Adds the endpoint of `config` to a record dictionary.
void addEndpoint(Json& record, const std::string& config) {
    // What the profile does not state is left out of the dictionary instead of being stored as an
    // empty value.
    const RemoteEndpoint endpoint = kova_parseRemote(config);
    if (endpoint.host && !endpoint.host->empty()) record["host"] = *endpoint.host;
    if (endpoint.port) record["port"] = *endpoint.port;
    if (!endpoint.protocols.empty()) record["proto"] = endpoint.protocols;
}

// Editors on some systems begin UTF-8 files with a byte-order mark; OpenVPN's own
// reader, and the "remote" match at a line's start, would take it for text.
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

std::string_view withoutByteOrderMark(std::string_view text) {
    // A text shorter than the mark gives a shorter piece here, which simply does not match.
    if (text.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark)
        text.remove_prefix(kUtf8ByteOrderMark.size());
    return text;
}

Error importError(long code, std::string message) {
    return Error{kImportErrorDomain, code, std::move(message)};
}

}  // namespace

// Trailing slashes are dropped first, so "/a/b.ovpn/" gives "b.ovpn"; "/" alone gives an empty
// name.
std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string pathExtension(std::string_view path) {
    const std::string name = lastPathComponent(path);
    const std::size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string::npos || dot == 0) return {};
    // The last dot counts: "a.tar.gz" gives "gz", and "a." gives an empty extension.
    return name.substr(dot + 1);
}

bool isOpenableProfilePath(std::string_view path) {
    return isProfileExtension(pathExtension(path));
}

bool isDroppableProfilePath(std::string_view path) {
    return isProfileExtension(lowerAscii(pathExtension(path)));
}

// The first path alone decides; further ones are ignored, even when the first is refused.
std::optional<std::string> profileURLFrom(const std::vector<std::string>& paths) {
    if (paths.empty() || !isDroppableProfilePath(paths.front())) return std::nullopt;
    return paths.front();
}

RemoteEndpoint kova_parseRemote(std::string_view config) {
    RemoteEndpoint result;
    config = withoutByteOrderMark(config);
    // Empty text returns without a protocol, whereas any other text gets one below.
    if (config.empty()) return result;
    std::optional<std::pair<std::string, std::optional<long long>>> first;
    forEachLine(config, [&](std::string_view line) {
        std::string host;
        std::optional<long long> port;
        if (!matchRemote(line, host, port)) return false;
        if (!first) first.emplace(host, port);
        // A colon marks an IPv6 literal, and the first host without one is preferred. If the first
        // remote line has such a literal and the second reads "remote alpha 443", the result is
        // alpha with 443: host and port come from the same line.
        if (host.find(':') == std::string::npos) {
            result.host = host;
            result.port = port;
            return true;
        }
        return false;
    });
    // Every remote host contained a colon, so the first of them is used.
    if (!result.host && first) {
        result.host = first->first;
        result.port = first->second;
    }
    std::optional<std::string> proto;
    forEachLine(config, [&](std::string_view line) {
        proto = matchProto(line);
        return proto.has_value();
    });
    // The first line naming tcp or udp decides, wherever it stands in relation to the remote
    // lines; without one, udp is assumed.
    result.protocols = {proto.value_or("udp")};
    return result;
}

std::optional<Json> multiProfileEntries(std::string_view text) {
    const std::string body = trimmed(text);
    // Text that does not open with a bracket is not given to the JSON parser at all. An empty
    // array is refused below as well, so a returned value has at least one entry.
    if (body.empty() || body.front() != '[') return std::nullopt;
    auto parsed = parseJson(body);
    if (!parsed || !parsed->is_array() || parsed->empty()) return std::nullopt;
    return parsed;
}

ServerList importedServerRecords(const Json& entries, const std::string& fileName) {
    ServerList records;
    if (!entries.is_array()) return records;
    long long nextId = 1;
    std::size_t read = 0;
    for (const Json& entry : entries) {
        // Counts entries looked at, including those skipped below, so the limit bounds the work
        // and not just the number of records.
        if (++read > kMaxProfileEntries) break;
        if (!entry.is_object()) continue;
        const std::optional<std::string> profile = jsonString(entry, "profile");
        if (!profile || profile->empty()) continue;
        Json record = Json::object();
        record["id"] = nextId;
        record["country"] = jsonString(entry, "country").value_or("");
        // A label wins over a name, and the file's name without its extension stands in when
        // neither is usable.
        std::optional<std::string> name = displayValue(entry, "label");
        if (!name) name = displayValue(entry, "name");
        record["name"] = name.value_or(withoutExtension(fileName));
        record["profile"] = *profile;
        record["censored"] = jsonBool(entry, "censored").value_or(false);
        record["imported"] = true;
        addEndpoint(record, *profile);
        if (auto server = serverRecordFromJson(record)) {
            records.push_back(std::move(*server));
            // Advances only when a record was accepted, so the ids have no gaps: if the second of
            // three entries lacks a profile, the other two get 1 and 2.
            ++nextId;
        }
    }
    return records;
}

// Sets neither name nor country, unlike the entries of an array; the fixed id suffices because
// there is a single record.
std::optional<ServerRecord> singleProfileRecord(const std::string& config) {
    if (config.empty()) return std::nullopt;
    Json record = Json::object();
    record["id"] = 1;
    record["profile"] = config;
    record["imported"] = true;
    addEndpoint(record, config);
    return serverRecordFromJson(record);
}

Result<std::string> readProfileFile(const std::string& path) {
    const std::string name = lastPathComponent(path);
    // Non-blocking, so that a pipe or device named like a profile cannot hold the
    // main queue; only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int reason = errno;
        return importError(reason, format(L("The file “%s” could not be opened: %s.").c_str(),
                                          name.c_str(), std::strerror(reason)));
    }
    struct stat info {};
    std::string text;
    std::optional<Error> failure;
    // Asks the open descriptor, not the path, so the checks hold for the very file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        failure =
            importError(EINVAL, format(L("“%s” is not a regular file.").c_str(), name.c_str()));
    } else if (static_cast<unsigned long long>(info.st_size) > kMaxProfileBytes) {
        failure = importError(
            EFBIG, format(L("The file “%s” is larger than 1 MiB.").c_str(), name.c_str()));
    } else {
        // One byte more than allowed tells a file that grew while it was read.
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            // A signal interrupted the read before any data came; this is no failure, so it is
            // tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int reason = errno;
                failure =
                    importError(reason, format(L("The file “%s” could not be read: %s.").c_str(),
                                               name.c_str(), std::strerror(reason)));
                break;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            // Checked after every piece, so the text never exceeds the limit by more than one
            // buffer of 16384 bytes, however much the file grows.
            if (text.size() > kMaxProfileBytes) {
                failure = importError(
                    EFBIG, format(L("The file “%s” is larger than 1 MiB.").c_str(), name.c_str()));
                break;
            }
        }
    }
    ::close(fd);
    // Failures are collected instead of returned where they occur, so that the descriptor is
    // closed first.
    if (failure) return *failure;
    if (!isValidUtf8(text)) {
        return importError(EILSEQ,
                           format(L("The file “%s” is not UTF-8 text.").c_str(), name.c_str()));
    }
    // Copied into a new string because the view points into the local text.
    return std::string(withoutByteOrderMark(text));
}

}  // namespace kova
