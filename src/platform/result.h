// A value or an error text: the result type of the index operations.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lumora {

struct Error {
  std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function can return either a plain value or
  // make_error(...). Construction by index fixes the alternative even when T could itself be built
  // from an Error.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Calling this on a failed result throws std::bad_variant_access, so test ok() first; the
  // dereference operators behave the same way.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Throws likewise when the result holds a value.
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

// Success or an error text.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e.text)), failed_(true) {}  // NOLINT
  static Status Ok() { return Status(); }

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const std::string& error() const { return err_; }

 private:
  std::string err_;
  // Kept apart from the text so that an error with an empty message still counts as a failure.
  bool failed_ = false;
};

}  // namespace lumora
