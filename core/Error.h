// Failures as values: a domain, an integer code and a readable description.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kova {

struct Error {
    std::string domain;
    long code = 0;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

// A value or an error. Small on purpose: callers test ok() and read one side.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

}  // namespace kova
