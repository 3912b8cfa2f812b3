// The one error convention of the program's own functions: a value, or an
// error whose message keeps the reason ("cannot read /home/u/.korvane/.kv_token:
// permission denied"). Messages are lower-case phrases that a caller can put
// after its own context; they never end in a full stop.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace korvane {

// Why something has no value.
struct Error {
  std::string message;
};

// An Error with the message, for returning from a function of any Result type.
inline Error fail(std::string message) {
  return Error{std::move(message)};
}

// A value of type T or an Error. Reading the value of an error (or the error of
// a value) is a programming fault.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const {
    assert(ok());
    return std::get<0>(state_);
  }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or fallback when there is none.
  T value_or(T fallback) const { return ok() ? std::get<0>(state_) : std::move(fallback); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_).message;
  }

 private:
  std::variant<T, Error> state_;
};

// The outcome of something that yields no value: done, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_;
  }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace korvane
