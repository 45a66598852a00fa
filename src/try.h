// Early return on an error: the library's one way to hand a failure up.
#pragma once

#include <expected>
#include <utility>

// Evaluates `expr`, a std::expected; on an error returns it unchanged from the
// enclosing function, otherwise binds the value to `name`.
#define QUARN_TRY(name, expr)                                                  \
  auto name##_result_ = (expr);                                                \
  if (!name##_result_) return std::unexpected(std::move(name##_result_.error())); \
  auto&& name = *std::move(name##_result_)

// As QUARN_TRY for an expected whose value is not needed (or void).
#define QUARN_RETURN_IF_ERROR(expr)                                                      \
  do {                                                                         \
    if (auto result_ = (expr); !result_) return std::unexpected(std::move(result_.error())); \
  } while (0)
