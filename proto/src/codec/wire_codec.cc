#include "proto/src/codec/wire_codec.h"

#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "common/src/text/utf8.h"

namespace nimbra::proto {

std::string DecodeError::display_text() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path_) {
    fmt::format_to(std::back_inserter(text), "{}.{}: ", message, field);
  }
  text += reason_;
  return text;
}

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using Status = std::expected<void, DecodeError>;

enum WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

constexpr std::string_view wire_type_name(std::uint8_t wire_type) {
  switch (static_cast<WireType>(wire_type)) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "Unknown";
}

// Nested messages and skipped groups may go this many levels below the
// top-level message.
constexpr int kRecursionLimit = 100;

// The wire type a non-packed value of this field uses.
std::uint8_t expected_wire_type(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE: return kSixtyFourBit;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT: return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;
  }
}

// Field lookup by number. This protocol numbers its fields 1, 2, 3, ... in
// declaration order, so the field at index tag - 1 is checked first; the
// descriptor's hash lookup serves everything else.
const FieldDescriptor* find_field(const Descriptor* d, std::uint32_t tag) {
  if (tag >= 1 && tag <= static_cast<std::uint32_t>(d->field_count())) {
    const FieldDescriptor* f = d->field(static_cast<int>(tag - 1));
    if (f->number() == static_cast<int>(tag)) return f;
  }
  return d->FindFieldByNumber(static_cast<int>(tag));
}

// The name a field has in error paths: a member of a oneof is reported under
// the oneof's name.
std::string_view path_name(const FieldDescriptor* f) {
  if (const auto* oneof = f->real_containing_oneof()) return oneof->name();
  return f->name();
}

// Walks the bytes of one message against its descriptor. With a target
// message it also stores every value through reflection; without one it only
// checks. Reads are bounded by the end of the whole input; a nested message's
// declared length is checked after its fields were read, so a field running
// past it is "delimited length exceeded" while one running past the input is
// "buffer underflow" or "invalid varint".
//
// Every step returns false on the first violation, which it has recorded in
// error_; the fields it passes through on the way out add their path entries.
class Walker {
 public:
  Walker(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  Status run(const Descriptor* d, Message* out) {
    if (merge_fields(d, out, end_, 0)) return {};
    return std::unexpected(std::move(*error_));
  }

 private:
  bool fail(std::string reason) {
    error_.emplace(std::move(reason));
    return false;
  }

  bool merge_fields(const Descriptor* d, Message* out, const std::uint8_t* limit, int depth) {
    while (p_ < limit) {
      std::uint32_t tag;
      std::uint8_t wire_type;
      if (!read_key(tag, wire_type)) return false;
      const FieldDescriptor* f = find_field(d, tag);
      if (f == nullptr) {
        if (!skip_field(wire_type, tag, depth)) return false;
        continue;
      }
      if (!merge_field(f, wire_type, out, depth)) {
        error_->push(d->name(), path_name(f));
        return false;
      }
      if (out == nullptr && wire_type == kLengthDelimited && tag < 16 && f->type() == FieldDescriptor::TYPE_BYTES &&
          !skip_bytes_run(static_cast<std::uint8_t>(tag << 3 | kLengthDelimited), limit)) {
        error_->push(d->name(), path_name(f));
        return false;
      }
    }
    return true;
  }

  // Checks the values of a bytes field that follow it under the same
  // one-byte key (a repeated list, such as block hashes): exactly what
  // merge_field does with each, without looking the field up again.
  bool skip_bytes_run(std::uint8_t key, const std::uint8_t* limit) {
    while (p_ < limit && *p_ == key) {
      ++p_;
      std::size_t len;
      if (!read_length(len)) return false;
      p_ += len;
    }
    return true;
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  bool read_varint(std::uint64_t& value) {
    if (p_ < end_ && *p_ < 0x80) {  // one byte: the common case
      value = *p_++;
      return true;
    }
    return read_varint_slow(value);
  }

  bool read_varint_slow(std::uint64_t& value) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fail("invalid varint");
      const std::uint8_t byte = *p_++;
      v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        if (i == 9 && byte > 0x01) return fail("invalid varint");  // above 64 bits
        value = v;
        return true;
      }
    }
    return fail("invalid varint");  // longer than 10 bytes
  }

  bool read_key(std::uint32_t& tag, std::uint8_t& wire_type) {
    std::uint64_t key;
    if (!read_varint(key)) return false;
    if (key > 0xFFFFFFFFULL) return fail(fmt::format("invalid key value: {}", key));
    const auto wt = static_cast<std::uint8_t>(key & 0x07);
    if (wt > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", wt));
    tag = static_cast<std::uint32_t>(key >> 3);
    if (tag == 0) return fail("invalid tag value: 0");
    wire_type = wt;
    return true;
  }

  bool read_length(std::size_t& len) {
    std::uint64_t v;
    if (!read_varint(v)) return false;
    if (v > remaining()) return fail("buffer underflow");
    len = static_cast<std::size_t>(v);
    return true;
  }

  bool skip_bytes(std::size_t n) {
    if (n > remaining()) return fail("buffer underflow");
    p_ += n;
    return true;
  }

  bool skip_field(std::uint8_t wire_type, std::uint32_t tag, int depth) {
    switch (static_cast<WireType>(wire_type)) {
      case kVarint: {
        std::uint64_t ignored;
        return read_varint(ignored);
      }
      case kSixtyFourBit: return skip_bytes(8);
      case kThirtyTwoBit: return skip_bytes(4);
      case kLengthDelimited: {
        std::size_t len;
        if (!read_length(len)) return false;
        p_ += len;
        return true;
      }
      case kStartGroup: {
        if (depth + 1 > kRecursionLimit) return fail("recursion limit reached");
        for (;;) {
          std::uint32_t inner_tag;
          std::uint8_t inner_type;
          if (!read_key(inner_tag, inner_type)) return false;
          if (inner_type == kEndGroup) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            return true;
          }
          if (!skip_field(inner_type, inner_tag, depth + 1)) return false;
        }
      }
      case kEndGroup: return fail("unexpected end group tag");
    }
    return fail(fmt::format("invalid wire type value: {}", wire_type));
  }

  // Reads one scalar value of f's type in its non-packed wire form.
  bool read_scalar(std::uint8_t wire_type, std::uint64_t& raw) {
    if (wire_type == kVarint) return read_varint(raw);
    const std::size_t n = wire_type == kSixtyFourBit ? 8 : 4;
    if (remaining() < n) return fail("buffer underflow");
    raw = 0;
    for (std::size_t i = 0; i < n; ++i) raw |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
    p_ += n;
    return true;
  }

  static void store_scalar(const FieldDescriptor* f, std::uint64_t raw, Message* out) {
    if (out == nullptr) return;
    const Reflection* r = out->GetReflection();
    const bool rep = f->is_repeated();
    switch (f->type()) {
      case FieldDescriptor::TYPE_BOOL:
        rep ? r->AddBool(out, f, raw != 0) : r->SetBool(out, f, raw != 0);
        break;
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_SFIXED32: {
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
        rep ? r->AddInt32(out, f, v) : r->SetInt32(out, f, v);
        break;
      }
      case FieldDescriptor::TYPE_SINT32: {
        const auto u = static_cast<std::uint32_t>(raw);
        const auto v = static_cast<std::int32_t>((u >> 1) ^ (~(u & 1) + 1));
        rep ? r->AddInt32(out, f, v) : r->SetInt32(out, f, v);
        break;
      }
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_FIXED32: {
        const auto v = static_cast<std::uint32_t>(raw);
        rep ? r->AddUInt32(out, f, v) : r->SetUInt32(out, f, v);
        break;
      }
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_SFIXED64: {
        const auto v = static_cast<std::int64_t>(raw);
        rep ? r->AddInt64(out, f, v) : r->SetInt64(out, f, v);
        break;
      }
      case FieldDescriptor::TYPE_SINT64: {
        const auto v = static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
        rep ? r->AddInt64(out, f, v) : r->SetInt64(out, f, v);
        break;
      }
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_FIXED64:
        rep ? r->AddUInt64(out, f, raw) : r->SetUInt64(out, f, raw);
        break;
      case FieldDescriptor::TYPE_ENUM: {
        const auto v = static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
        rep ? r->AddEnumValue(out, f, v) : r->SetEnumValue(out, f, v);
        break;
      }
      case FieldDescriptor::TYPE_FLOAT: {
        const auto bits = static_cast<std::uint32_t>(raw);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        rep ? r->AddFloat(out, f, v) : r->SetFloat(out, f, v);
        break;
      }
      case FieldDescriptor::TYPE_DOUBLE: {
        double v;
        std::memcpy(&v, &raw, sizeof v);
        rep ? r->AddDouble(out, f, v) : r->SetDouble(out, f, v);
        break;
      }
      default: break;
    }
  }

  bool merge_field(const FieldDescriptor* f, std::uint8_t wire_type, Message* out, int depth) {
    const std::uint8_t expected = expected_wire_type(f);
    switch (f->type()) {
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        if (wire_type != expected) return wrong_wire_type(wire_type, expected);
        std::size_t len;
        if (!read_length(len)) return false;
        const std::uint8_t* data = p_;
        p_ += len;
        if (f->type() == FieldDescriptor::TYPE_STRING && !common::is_valid_utf8(data, len)) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        if (out != nullptr) {
          std::string value(reinterpret_cast<const char*>(data), len);
          const Reflection* r = out->GetReflection();
          f->is_repeated() ? r->AddString(out, f, std::move(value))
                           : r->SetString(out, f, std::move(value));
        }
        return true;
      }
      case FieldDescriptor::TYPE_MESSAGE: {
        if (wire_type != expected) return wrong_wire_type(wire_type, expected);
        if (depth + 1 > kRecursionLimit) return fail("recursion limit reached");
        std::size_t len;
        if (!read_length(len)) return false;
        const std::uint8_t* nested_end = p_ + len;
        Message* sub = nullptr;
        if (out != nullptr) {
          const Reflection* r = out->GetReflection();
          sub = f->is_repeated() ? r->AddMessage(out, f) : r->MutableMessage(out, f);
        }
        if (!merge_fields(f->message_type(), sub, nested_end, depth + 1)) return false;
        if (p_ != nested_end) return fail("delimited length exceeded");
        return true;
      }
      case FieldDescriptor::TYPE_GROUP:
        return wrong_wire_type(wire_type, kLengthDelimited);  // no group fields in this protocol
      default: break;
    }
    // Scalars; repeated ones also take a packed run.
    if (f->is_repeated() && wire_type == kLengthDelimited) {
      std::size_t len;
      if (!read_length(len)) return false;
      const std::uint8_t* run_end = p_ + len;
      while (p_ < run_end) {
        std::uint64_t raw;
        if (!read_scalar(expected, raw)) return false;
        store_scalar(f, raw, out);
      }
      if (p_ != run_end) return fail("delimited length exceeded");
      return true;
    }
    if (wire_type != expected) return wrong_wire_type(wire_type, expected);
    std::uint64_t raw;
    if (!read_scalar(expected, raw)) return false;
    store_scalar(f, raw, out);
    return true;
  }

  bool wrong_wire_type(std::uint8_t got, std::uint8_t expected) {
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(got), wire_type_name(expected)));
  }

  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  std::optional<DecodeError> error_;
};

Status walk(std::span<const std::uint8_t> bytes, const Descriptor* d, Message* out) {
  Walker w(bytes.data(), bytes.data() + bytes.size());
  return w.run(d, out);
}

}  // namespace

std::expected<void, DecodeError> validate_message(std::span<const std::uint8_t> bytes,
                                                  const Message& prototype) {
  return walk(bytes, prototype.GetDescriptor(), nullptr);
}

std::expected<void, DecodeError> decode_message_by_schema(std::span<const std::uint8_t> bytes,
                                                          Message& message) {
  message.Clear();
  auto r = walk(bytes, message.GetDescriptor(), &message);
  if (!r) message.Clear();
  return r;
}

std::expected<void, DecodeError> decode_message(std::span<const std::uint8_t> bytes,
                                                Message& message) {
  message.Clear();
  if (auto r = walk(bytes, message.GetDescriptor(), nullptr); !r) return r;
  // The checked bytes go through the generated parser, which is much faster
  // than storing through reflection. Should it refuse bytes the check
  // accepted (it is stricter about a few redundant encodings, such as keys
  // padded beyond five bytes), the schema walk stores them instead.
  if (bytes.size() <= static_cast<std::size_t>(INT_MAX) &&
      message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return {};
  }
  return decode_message_by_schema(bytes, message);
}

std::string encode_message(const Message& message) { return message.SerializeAsString(); }

}  // namespace nimbra::proto
