/*
 * Keeps header fields in a flat list searched from the front, with names matched by
 * sameHeaderName(), so order and spelling survive. set() leaves one field per name, while add()
 * allows repeats, of which get() returns the first. parseHttpHeaderLine() turns a raw response
 * line into a pair of the same field type.
 */
#include "api/HttpHeaders.h"

#include <algorithm>

namespace kova {

namespace {
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Line ends are stripped only at the back; a bare "\r\n" thus becomes empty and yields no
    // field.
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}
}  // namespace

std::optional<HttpHeaders::Field> parseHttpHeaderLine(std::string_view line) {
    line = trimBlanks(line);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = trimBlanks(line.substr(0, colon));
    if (name.empty()) return std::nullopt;
    return HttpHeaders::Field{std::string(name), std::string(trimBlanks(line.substr(colon + 1)))};
}

bool sameHeaderName(std::string_view a, std::string_view b) {
    // The sizes must be compared first: this form of std::equal takes no end for b and would read
    // past a shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// Going through set() means that for a name listed twice the last value wins, at the first one's
// place.
HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) {
    for (const auto& [name, value] : fields) set(name, value);
}

void HttpHeaders::set(std::string_view name, std::string value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return sameHeaderName(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::string(name), std::move(value));
        return;
    }
    first->first = std::string(name);
    first->second = std::move(value);
    fields_.erase(std::remove_if(std::next(first), fields_.end(),
                                 [&](const Field& f) { return sameHeaderName(f.first, name); }),
                  fields_.end());
}

void HttpHeaders::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return sameHeaderName(f.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& f : fields_) {
        if (sameHeaderName(f.first, name)) return f.second;
    }
    return std::nullopt;
}

// A field with an empty value still counts as present.
bool HttpHeaders::contains(std::string_view name) const {
    return get(name).has_value();
}

}  // namespace kova
