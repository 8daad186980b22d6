// Errors of the channels in this directory. A failed send hands the item back
// inside the error, so the caller decides what becomes of it (log and drop,
// answer the request with an error, retry).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace nimbra::common::rt {

// send() failed because the receiving side has closed or is gone.
template <class T>
struct SendError {
  T value;
  static constexpr std::string_view display_text() { return "channel closed"; }
};

enum class TrySendErrorKind : std::uint8_t { kFull, kClosed };

constexpr std::string_view display_text(TrySendErrorKind kind) {
  switch (kind) {
    case TrySendErrorKind::kFull: return "channel full";
    case TrySendErrorKind::kClosed: return "channel closed";
  }
  return "channel closed";
}

template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
  bool is_full() const { return kind == TrySendErrorKind::kFull; }
  bool is_closed() const { return kind == TrySendErrorKind::kClosed; }
  std::string_view display_text() const { return rt::display_text(kind); }
};

// try_recv() and timed receives: kEmpty = nothing available (yet, or within
// the time given); kClosed = nothing available and nothing will ever come.
enum class TryRecvError : std::uint8_t { kEmpty, kClosed };

constexpr std::string_view display_text(TryRecvError e) {
  switch (e) {
    case TryRecvError::kEmpty: return "channel empty";
    case TryRecvError::kClosed: return "channel closed";
  }
  return "channel closed";
}

}  // namespace nimbra::common::rt
