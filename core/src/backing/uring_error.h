// IoError: the error of the io_uring engine.
//
// A kind and a text. Callers only test for success and use the text;
// operating-system errors carry the system error number and show as
// "<description> (os error <n>)".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nimbra::core::backing {

class IoError {
 public:
  enum class Kind : std::uint8_t { kInvalidInput, kBrokenPipe, kOther, kOs };

  static IoError invalid_input(std::string text) { return IoError(Kind::kInvalidInput, 0, std::move(text)); }
  static IoError broken_pipe(std::string text) { return IoError(Kind::kBrokenPipe, 0, std::move(text)); }
  static IoError other(std::string text) { return IoError(Kind::kOther, 0, std::move(text)); }
  static IoError os(int err);

  Kind kind() const { return kind_; }
  int os_errno() const { return errno_; }  // 0 unless kOs
  const std::string& display_text() const { return text_; }

 private:
  IoError(Kind kind, int err, std::string text) : kind_(kind), errno_(err), text_(std::move(text)) {}

  Kind kind_;
  int errno_;
  std::string text_;
};

constexpr std::string_view kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::kInvalidInput: return "invalid input";
    case IoError::Kind::kBrokenPipe: return "broken pipe";
    case IoError::Kind::kOther: return "other";
    case IoError::Kind::kOs: return "os error";
  }
  return "other";
}

// Bytes transferred, or the error.
using IoResult = std::expected<std::uint64_t, IoError>;

}  // namespace nimbra::core::backing
