// HTTP header fields in the order they were given. Names compare without regard to
// case, as HTTP defines them; values are kept as they are. A plain value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova {

class HttpHeaders {
  public:
    using Field = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields);

    // Replaces every field of that name with this one (kept at the first one's place).
    void set(std::string_view name, std::string value);
    // Adds a field even when one of that name exists (repeated response fields).
    void add(std::string name, std::string value);
    void remove(std::string_view name);

    // The first field of that name.
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const;

    [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
    [[nodiscard]] bool empty() const { return fields_.empty(); }
    [[nodiscard]] std::size_t size() const { return fields_.size(); }

    friend bool operator==(const HttpHeaders&, const HttpHeaders&) = default;

  private:
    std::vector<Field> fields_;
};

// True when both names are the same header name (ASCII case-insensitive).
[[nodiscard]] bool sameHeaderName(std::string_view a, std::string_view b);

// One line of a response head as the server sent it ("Name: value", line end
// included or not): the name and value without surrounding blanks. None for a line
// without a name and colon (the status line, the blank line, garbage).
[[nodiscard]] std::optional<HttpHeaders::Field> parseHttpHeaderLine(std::string_view line);

}  // namespace kova
