/*
 * Turns loosely written text into values that can be compared, and a server list into one
 * sentence. Date reading is strict: digits at fixed positions, then separators, then calendar and
 * range checks, and a failure at any step gives none instead of a guess. The summary counts
 * servers and distinct countries and lets the localisation table choose the plural forms. Address
 * normalising only evens out spelling; it does not check that the text is an address.
 */
#include "discovery/DirectoryDocument.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <chrono>
#include <set>

#include "core/CountText.h"
#include "core/Localization.h"

namespace kova {

namespace {

// Reads exactly `width` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
    // Tested before any character is read, so a text that is too short gives none. With width 2,
    // "07" gives 7, while "+7" or " 7" fails.
    if (pos + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The years an "updated" text may name: instants are kept in nanoseconds since
// 1970 in 64 bits, and years outside this span do not fit.
constexpr int kEarliestUpdatedYear = 1678;
constexpr int kLatestUpdatedYear = 2261;

bool at(std::string_view text, std::size_t pos, char c) {
    return pos < text.size() && text[pos] == c;
}

}  // namespace

std::optional<SystemTime> parseDirectoryUpdated(std::string_view text) {
    // yyyy-MM-ddTHH:mm:ss then ".SSSZ" or "Z".
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*year < kEarliestUpdatedYear || *year > kLatestUpdatedYear) return std::nullopt;
    if (!at(text, 4, '-') || !at(text, 7, '-') || !at(text, 10, 'T') || !at(text, 13, ':') ||
        !at(text, 16, ':'))
        return std::nullopt;
    int millis = 0;
    // The total length is part of the test, so trailing text is refused. A fraction needs exactly
    // three digits: ".250Z" gives 250 ms, ".25Z" gives none.
    if (text.size() == 24 && at(text, 19, '.') && at(text, 23, 'Z')) {
        auto ms = digits(text, 20, 3);
        if (!ms) return std::nullopt;
        millis = *ms;
    } else if (!(text.size() == 20 && at(text, 19, 'Z'))) {
        return std::nullopt;
    }
    using namespace std::chrono;
    year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                        std::chrono::day(static_cast<unsigned>(*day))};
    // ok() refuses days the calendar lacks, such as 30 February, which sys_days would otherwise
    // carry over into March. A leap second written as 60 is refused as well.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const sys_time<milliseconds> instant =
        sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + milliseconds(millis);
    // The clock counts finer than milliseconds and spans only a few centuries around
    // 1970: a year such as 0001 cannot be held and reads as no date at all.
    const auto span = duration_cast<milliseconds>(SystemTime::duration::max());
    // Compared in milliseconds, before the cast below, because converting an instant outside the
    // span to the clock's finer unit would overflow.
    if (instant.time_since_epoch() >= span || instant.time_since_epoch() <= -span) {
        return std::nullopt;
    }
    return time_point_cast<SystemTime::duration>(instant);
}

std::optional<std::string> directorySummaryText(const ServerList& servers) {
    if (servers.empty()) return std::nullopt;
    // A country shared by several servers counts once, and a server without one adds nothing. The
    // set holds views, so the records' strings must stay in place while it is in use.
    std::set<std::string_view> countries;
    for (const auto& server : servers) {
        if (server->country) countries.insert(*server->country);
    }
    long count = static_cast<long>(servers.size());
    const unsigned long n = static_cast<unsigned long>(count);
    // Five servers in two countries read "5 servers in 2 countries"; with one country, or none
    // known, they read "5 servers available".
    if (countries.size() > 1) {
        // Each count picks its own plural form, so the two parts are looked up apart.
        const std::string servers = format(LN("%ld server", "%ld servers", n).c_str(), count);
        return format(LN("%s in %ld country", "%s in %ld countries", countries.size()).c_str(),
                      servers.c_str(), static_cast<long>(countries.size()));
    }
    return format(LN("%ld server available", "%ld servers available", n).c_str(), count);
}

std::optional<std::string> kova_normIP(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Both are UTF-16 offsets, and moveIndex32 steps over whole code points so that a surrogate
    // pair is not split. For a text of blanks only, start reaches end and the result is none.
    int32_t start = 0, end = s.length();
    auto blank = [](UChar32 c) { return u_isUWhiteSpace(c) || c == 0x85; };
    while (start < end && blank(s.char32At(start))) start = s.moveIndex32(start, 1);
    while (end > start && blank(s.char32At(s.moveIndex32(end, -1)))) end = s.moveIndex32(end, -1);
    icu::UnicodeString trimmed(s, start, end - start);
    trimmed.toLower(icu::Locale::getRoot());
    if (trimmed.length() >= 2 && trimmed.startsWith(u"[") && trimmed.endsWith(u"]"))
        trimmed = icu::UnicodeString(trimmed, 1, trimmed.length() - 2);
    // The brackets go first because the zone can sit inside them: "[FE80::1%eth0]" becomes
    // "fe80::1%eth0", then "fe80::1". Cutting at the percent sign first would drop the closing
    // bracket and leave the opening one in the text.
    if (int32_t zone = trimmed.indexOf(u'%'); zone >= 0) trimmed.truncate(zone);
    s = trimmed;
    if (s.isEmpty()) return std::nullopt;
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace kova
