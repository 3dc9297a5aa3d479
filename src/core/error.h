// Error values and results.
//
// An Error is a message plus an optional cause, itself an Error, so that context
// can be stacked around a low-level failure ("Invalid JSON from {}" around the JSON
// reader's message). Errors are plain values: copyable, movable, safe to hand
// between threads. No exception crosses a library boundary; fallible functions
// return Result<T>.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace orv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The outermost message alone (status line, last error, window notices).
  [[nodiscard]] const std::string& message() const { return message_; }
  // The direct cause, or nullptr.
  [[nodiscard]] const Error* cause() const { return cause_.get(); }
  // Messages of the causes from the outermost inwards (excluding this one).
  [[nodiscard]] std::vector<std::string> cause_messages() const;

  // A new error with `message` whose cause is this error.
  [[nodiscard]] Error context(std::string message) const& { return Error(std::move(message), *this); }
  [[nodiscard]] Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

  // Every message of the chain joined by ": ".
  [[nodiscard]] std::string chain() const;
  // The rendering used when an error ends the process: "Error: " with the message
  // and, when there are causes, an empty line, "Caused by:" and one line per cause.
  // Ends with a newline.
  [[nodiscard]] std::string process_report() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(std::string message, Error cause) {
  return tl::unexpected<Error>(Error(std::move(message), std::move(cause)));
}
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace orv

// Propagates the error of a Result-returning expression, otherwise yields its value.
// Statement-expression (GNU extension, supported by g++ and clang).
#define ORV_TRY(expr)                                              \
  __extension__({                                                             \
    auto orv_try_result_ = (expr);                                 \
    if (!orv_try_result_) return ::tl::unexpected<::orv::Error>(   \
        std::move(orv_try_result_).error());                       \
    std::move(*orv_try_result_);                                   \
  })
