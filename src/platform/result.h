// Errors as values. An Error carries its own message and the chain of causes
// below it; `Result<T>` is either a value or an Error. Nothing here throws.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace brevora {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The outermost message alone: what a toast or a message box shows.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // "Failed to do X: Failed to do Y: low-level reason".
  std::string full_message() const {
    std::string text = message_;
    for (const Error* c = cause(); c; c = c->cause()) {
      text += ": ";
      text += c->message();
    }
    return text;
  }

  // Wraps this error as the cause of a new, outer one.
  Error wrap(std::string outer) const& { return Error(std::move(outer), *this); }
  Error wrap(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A value or a failure of type E. Result, and the few results that carry a
// richer failure (HTTP, updater), are built on it.
template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(E failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> state_;
};

// A success without a value, or a failure of type E.
template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E failure) : failure_(std::move(failure)) {}

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *failure_; }
  E&& error() && { return std::move(*failure_); }

 private:
  std::optional<E> failure_;
};

template <typename T>
class [[nodiscard]] Result : public Expected<T, Error> {
 public:
  using Expected<T, Error>::Expected;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace brevora
