/*
 * Builds a default server name from a person's full name and normalises a typed one. Both paths
 * first strip ASCII white space at the ends, so a name made only of blanks counts as empty. The
 * account lookup returns text in the form the default-name function takes, and an empty result
 * from it leads to the generic name.
 */
#include "personal_server/ServerNaming.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "core/Localization.h"

namespace kova {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

std::string defaultServerNameFor(const std::string& fullName) {
    const std::string name = trimmed(fullName);
    std::size_t end = 0;
    while (end < name.size() && !isSpace(name[end])) ++end;
    const std::string first = name.substr(0, end);
    if (first.empty()) return L("Home VPN");
    return format(L("%s’s Home VPN").c_str(), first.c_str());
}

std::optional<std::string> cleanedServerName(const std::string& name) {
    std::string text = trimmed(name);
    if (text.empty()) return std::nullopt;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80 && byte < 0xC0) continue;  // inside a character
        // Tested at the first byte of a character, so exactly 64 characters pass whole. With 65
        // two-byte letters, i is 128 here and the last letter goes.
        if (characters == kServerNameMaxCharacters) {
            text.resize(i);
            break;
        }
        ++characters;
    }
    return text;
}

std::string systemFullUserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fixed size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_gecos) {
        return {};
    }
    std::string gecos = found->pw_gecos;
    // Without a comma, find returns npos and substr keeps the whole field.
    return gecos.substr(0, gecos.find(','));
}

}  // namespace kova
