/*
 * Turns the backend's versions reply into checked values and builds the page links.
 * platformVersionRecord picks this platform's entry, and updateTitle and updateFileName read
 * further fields from such a record; a field that is missing or of the wrong type gives an empty
 * optional. In the notes link the language and version are percent-encoded, while the site base
 * and platform constants go in as they are.
 */
#include "updates/UpdateRecord.h"

#include "core/PlatformConstants.h"
#include "kova/BuildSettings.h"

namespace kova {

namespace {

// Unreserved characters pass; everything else becomes %XX.
std::string percentEncode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high four bits come first, then the low four: a space (0x20) becomes %20.
            // Working on unsigned bytes keeps c >> 4 within 0 to 15, and a multi-byte UTF-8
            // character becomes one %XX per byte.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace

std::string localUpdateVersion() {
    return std::string(build::kAppVersion) + "." + std::string(build::kBuildNumber);
}

std::optional<Json> platformVersionRecord(const Json& versionsReply) {
    if (!versionsReply.is_object()) return std::nullopt;
    auto it = versionsReply.find(std::string(platform::kVersionsKey));
    if (it == versionsReply.end() || !it->is_object()) return std::nullopt;
    auto version = it->find("version");
    if (version == it->end() || !version->is_string()) return std::nullopt;
    return *it;
}

std::optional<std::string> updateTitle(const Json& record, const std::string& language) {
    auto title = record.find("title");
    if (title == record.end()) return std::nullopt;
    if (title->is_string()) return title->get<std::string>();
    if (!title->is_object()) return std::nullopt;
    // An entry that is present but not text is passed over like a missing one, so "en" still gets
    // its turn.
    for (const std::string& key : {language, std::string("en")}) {
        auto entry = title->find(key);
        if (entry != title->end() && entry->is_string()) return entry->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> updateFileName(const Json& record) {
    auto file = record.find("file");
    if (file == record.end() || !file->is_string()) return std::nullopt;
    std::string name = file->get<std::string>();
    // The empty test must precede front(). Refusing a leading '.' covers "." and ".." too, and a
    // leading '-' could be taken for an option.
    if (name.empty() || name.front() == '.' || name.front() == '-') return std::nullopt;
    // Unsigned bytes matter here: those from 0x80 up pass, so UTF-8 names are kept.
    for (unsigned char c : name) {
        if (c == '/' || c < 0x20 || c == 0x7F) return std::nullopt;
    }
    return name;
}

std::string updateNotesPage(const std::string& siteURL, const std::string& language,
                            const std::string& version) {
    const std::string platformWord(platform::kVersionsKey);
    return siteURL + "/whats-new.php?platform=" + platformWord +
           "&lang=" + percentEncode(language) + "#" + platformWord + "-" + percentEncode(version);
}

std::string installPage(const std::string& siteURL) {
    return siteURL + "/install.php" + std::string(platform::kPageAnchor);
}

}  // namespace kova
