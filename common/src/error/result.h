// Errors as values: every fallible function returns std::expected<T, E> with
// its module's error type E. These macros propagate an error of the same type;
// a crossing between modules is an explicit conversion function instead.
#pragma once

#include <expected>
#include <string>
#include <utility>

#define NIMBRA_CONCAT_INNER_(a, b) a##b
#define NIMBRA_CONCAT_(a, b) NIMBRA_CONCAT_INNER_(a, b)

#define NIMBRA_RETURN_IF_ERROR(expr)                              \
  do {                                                            \
    if (auto nimbra_r_ = (expr); !nimbra_r_)                      \
      return std::unexpected(std::move(nimbra_r_).error());       \
  } while (0)

#define NIMBRA_ASSIGN_OR_RETURN(lhs, expr) \
  NIMBRA_ASSIGN_OR_RETURN_IMPL_(NIMBRA_CONCAT_(nimbra_r_, __LINE__), lhs, expr)
#define NIMBRA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)    \
  auto tmp = (expr);                                     \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

namespace nimbra::common {

// Lower layers report plain error texts.
template <class T>
using TextResult = std::expected<T, std::string>;
using TextStatus = std::expected<void, std::string>;

// "<description> (os error <n>)", the form system errors take inside texts.
std::string os_error_text(int err);

}  // namespace nimbra::common
