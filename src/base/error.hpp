// Errors are values. An Error carries one message, optionally the error it
// wraps, and optionally a typed payload. Each error created with errors::New
// has its own identity; errors::Is compares identities along the wrap chain,
// so a fixed error stays recognisable however many layers wrap it.
//
//   inline const Error ErrNoJob = errors::New("store: no job is running");
//   return std::unexpected(errors::Wrapf(err, "store: decoding {}: %w", path));
//   if (errors::Is(err, ErrNoJob)) ...
//   if (auto* run = errors::As<RunError>(err)) ...
//
// Result<T> is std::expected<T, Error>; TRY(expr) yields the value of a
// successful Result or returns its error from the enclosing function.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace tavrel {

class Error {
 public:
  Error();  // an error with an empty message; prefer errors::New
  const std::string& message() const { return node_->message; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;

  friend struct ErrorAccess;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Result<void> Ok() { return {}; }

struct ErrorAccess;

namespace errors {

// A new error with its own identity.
Error New(std::string message);

// A new error whose message is `message` and that wraps `cause`.
Error Wrap(Error cause, std::string message);

// Formats `format` with fmt, the first "%w" of the format standing for the
// message of `cause` (a "%w" inside an argument stays as it is), and wraps
// `cause`.
Error WrapfImpl(Error cause, std::string_view format, fmt::format_args args);
template <class... A>
Error Wrapf(Error cause, std::string_view format, const A&... args) {
  return WrapfImpl(std::move(cause), format, fmt::make_format_args(args...));
}

template <class... A>
Error Errorf(fmt::format_string<A...> format, A&&... args) {
  return New(fmt::format(format, std::forward<A>(args)...));
}

// True when `err` or any error it wraps has the identity of `target`.
bool Is(const Error& err, const Error& target);

// An error carrying a payload of type T, reachable with As<T>.
Error WithPayloadImpl(std::string message, std::shared_ptr<const void> payload,
                      const std::type_info& type, const Error* cause);
template <class T>
Error WithPayload(std::string message, T payload, const Error* cause = nullptr) {
  return WithPayloadImpl(std::move(message), std::make_shared<const T>(std::move(payload)),
                         typeid(T), cause);
}

const void* AsImpl(const Error& err, const std::type_info& type);
// The first payload of type T along the wrap chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(AsImpl(err, typeid(T)));
}

}  // namespace errors

// Propagates the error of a Result; evaluates to its value otherwise.
#define TRY(expr)                                                      \
  ({                                                                   \
    auto&& tavrel_try_r_ = (expr);                                     \
    if (!tavrel_try_r_) return ::tavrel::Fail(std::move(tavrel_try_r_).error()); \
    std::move(tavrel_try_r_).value();                                  \
  })

}  // namespace tavrel

template <>
struct fmt::formatter<tavrel::Error> : fmt::formatter<std::string_view> {
  auto format(const tavrel::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
