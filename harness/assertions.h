// The assertion facility for checks and the helpers they call: each assertion
// that does not hold throws Abort, which ends the running check and which the
// runner reports with its message and place.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <optional>
#include <ostream>
#include <ranges>
#include <source_location>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quarn::check {

// Ends the running check. Deliberately not a std::exception, so that a check's
// own `catch (const std::exception&)` does not swallow a failed assertion.
class Abort {
 public:
  Abort(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Aborts the running check with `message`.
[[noreturn]] void fail(std::string message, std::source_location where = std::source_location::current());

namespace detail {

void write_quoted(std::ostream& out, std::string_view text);

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// The integer types that std::cmp_equal accepts.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// The debug form of a value: texts quoted, bytes as numbers, optionals as
// Some(..)/None, types with an operator<< through it, other ranges as [a, b].
template <class T>
void write_debug(std::ostream& out, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    write_quoted(out, value);
  } else if constexpr (std::same_as<T, bool>) {
    out << (value ? "true" : "false");
  } else if constexpr (std::same_as<T, unsigned char> || std::same_as<T, signed char>) {
    out << static_cast<int>(value);
  } else if constexpr (is_optional<T>) {
    if (!value) {
      out << "None";
    } else {
      out << "Some(";
      write_debug(out, *value);
      out << ')';
    }
  } else if constexpr (requires { out << value; }) {
    out << value;
  } else if constexpr (std::is_enum_v<T>) {
    out << +std::to_underlying(value);
  } else if constexpr (std::ranges::input_range<const T>) {
    out << '[';
    const char* separator = "";
    for (const auto& element : value) {
      out << separator;
      write_debug(out, element);
      separator = ", ";
    }
    out << ']';
  } else {
    static_assert(!sizeof(T), "no debug form for this type: give it an operator<<");
  }
}

template <class L, class R>
[[nodiscard]] bool equal(const L& left, const R& right) {
  if constexpr (Integer<L> && Integer<R>) {
    return std::cmp_equal(left, right);
  } else if constexpr (requires { left == right; }) {
    return static_cast<bool>(left == right);
  } else {
    return std::ranges::equal(left, right);
  }
}

}  // namespace detail

// The debug form of `value` as a string.
template <class T>
[[nodiscard]] std::string debug_form(const T& value) {
  std::ostringstream out;
  detail::write_debug(out, value);
  return std::move(out).str();
}

// Aborts unless `left` equals `right`, showing both in their debug form.
// Integers compare by value whatever their types; two ranges without an
// operator== compare element by element.
template <class L, class R>
void assert_eq(const L& left, const R& right, std::source_location where = std::source_location::current()) {
  if (detail::equal(left, right)) return;
  fail("assertion `left == right` failed\n  left: " + debug_form(left) + "\n right: " + debug_form(right), where);
}

// The value of an expected-like `result` (has_value, value, error), or an
// abort that shows the error in its debug form, after `context` if given.
template <class Result>
auto expect_ok(Result&& result, std::string_view context = {},
               std::source_location where = std::source_location::current()) ->
    typename std::remove_cvref_t<Result>::value_type {
  if (!result.has_value()) {
    std::string message = context.empty() ? std::string("expected a value, got an error") : std::string(context);
    fail(message + ": " + debug_form(result.error()), where);
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<Result>::value_type>) {
    return std::forward<Result>(result).value();
  }
}

// The first `end` elements of `values`; aborts when there are fewer.
template <std::ranges::contiguous_range R>
requires std::ranges::sized_range<R>
[[nodiscard]] auto prefix(const R& values, std::size_t end,
                          std::source_location where = std::source_location::current()) {
  std::span all(std::ranges::data(values), std::ranges::size(values));
  if (end > all.size()) {
    fail("range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(all.size()),
         where);
  }
  return all.first(end);
}

namespace detail {
[[nodiscard]] inline std::string_view assertion_text(std::string_view written) { return written; }
[[nodiscard]] inline std::string_view assertion_text(std::string_view, std::string_view given) { return given; }
}  // namespace detail

}  // namespace quarn::check

// Aborts with "assertion failed: CONDITION", CONDITION as written, unless it
// holds. A second argument replaces the written text in the message.
#define QUARN_ASSERT(condition, ...)                                                                               \
  do {                                                                                                             \
    if (!(condition)) {                                                                                            \
      ::quarn::check::fail(std::string("assertion failed: ") + std::string(::quarn::check::detail::assertion_text( \
                                                                   #condition __VA_OPT__(, ) __VA_ARGS__)));       \
    }                                                                                                              \
  } while (false)

// QUARN_ASSERT_EQ(left, right): see assert_eq. Variadic so that braced
// arguments with commas need no extra parentheses.
#define QUARN_ASSERT_EQ(...) ::quarn::check::assert_eq(__VA_ARGS__)

// QUARN_EXPECT_OK(result) or QUARN_EXPECT_OK(result, "context"): see expect_ok.
#define QUARN_EXPECT_OK(...) ::quarn::check::expect_ok(__VA_ARGS__)
