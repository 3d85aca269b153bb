/*
 * Writes and reads the detached signature text, with both directions sharing one header line and
 * one field order. The parser checks the size, the line structure and each field before it decodes
 * the signature, so a result is either complete or an error. It accepts a single spelling of each
 * statement, so passing the parsed statement to statementText gives back the signed lines byte for
 * byte. No signature is verified here.
 */
#include "updates/PackageStatement.h"

#include <vector>

#include "updates/FileDigest.h"

namespace kova {

namespace {

constexpr std::string_view kHeader = "KOVA package signature 1";
constexpr std::size_t kSignatureSize = 64;

Error malformed(const std::string& what) {
    return Error{"PackageSignature", 1, "malformed signature file: " + what};
}

bool isLowerHex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A value on one line: printable, no blanks, not empty.
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

int hexValue(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// The value after "<key> " on the line, or nothing when the line has another key.
std::optional<std::string_view> field(std::string_view line, std::string_view key) {
    // The size test comes first so that line[key.size()] is in range. A bare "file" is refused
    // here, while "file " yields an empty value that isToken then rejects.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ') {
        return std::nullopt;
    }
    return line.substr(key.size() + 1);
}

}  // namespace

std::string statementText(const PackageStatement& statement) {
    return std::string(kHeader) + "\nfile " + statement.file + "\nversion " + statement.version +
           "\nsha256 " + statement.sha256 + "\n";
}

std::string signatureFileText(const PackageStatement& statement, std::string_view signature) {
    return statementText(statement) + "ed25519 " +
           lowerHex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) +
           "\n";
}

Result<SignatureFile> parseSignatureFile(std::string_view text) {
    if (text.size() > kMaxSignatureFileBytes) return malformed("too large");
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Each line needs its own LF, so a cut-off last line is an error rather than a shorter
        // value. An extra blank line at the end makes a sixth entry and fails the count below.
        if (end == std::string_view::npos) return malformed("last line not ended");
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() != 5 || lines[0] != kHeader) return malformed("unexpected layout");
    auto file = field(lines[1], "file");
    auto version = field(lines[2], "version");
    auto sha256 = field(lines[3], "sha256");
    auto signature = field(lines[4], "ed25519");
    if (!file || !isToken(*file)) return malformed("file");
    if (!version || !isToken(*version)) return malformed("version");
    if (!sha256 || !isLowerHex(*sha256, 64)) return malformed("sha256");
    if (!signature || !isLowerHex(*signature, kSignatureSize * 2)) return malformed("signature");

    SignatureFile parsed;
    parsed.statement =
        PackageStatement{std::string(*file), std::string(*version), std::string(*sha256)};
    // Two digits make one byte: "af" gives 10 * 16 + 15 = 175. The checks above guarantee an even
    // count and lower-case digits, which hexValue relies on.
    for (std::size_t i = 0; i < signature->size(); i += 2) {
        parsed.signature.push_back(
            static_cast<char>(hexValue((*signature)[i]) * 16 + hexValue((*signature)[i + 1])));
    }
    return parsed;
}

}  // namespace kova
