/*
 * Checks the byte form of handshake metadata against literal bytes, then the decoder against
 * damaged input, and last a full round trip. The expected bytes are written out by hand, so a
 * change made to writer and reader alike still shows up.
 */
#include "transfer/src/engine/handshake_metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::transfer {
namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error where char is
// signed.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// One NIC, one endpoint (gid ::ffff:10.0.0.1, lid 0, qp 4660, psn 1), no regions.
const std::string kExample = bytes({0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF,
                                    0xFF, 0x0A, 0x00, 0x00, 0x01, 0x00, 0xFB, 0x34, 0x12, 0x01, 0x00});

// The decoded twin of kExample; qp_num 4660 is 0x1234, hence FB 34 12 there.
HandshakeMetadata example_metadata() {
  HandshakeMetadata m;
  m.nics.push_back(NicHandshake{{RcEndpoint{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}, 0, 4660, 1}}, {}});
  return m;
}

// A value as the only qp_num of a one-endpoint record, to see its varint bytes.
std::string encoded_varint(std::uint64_t value) {
  HandshakeMetadata m;
  // The value travels as base_ptr, a 64-bit field, so every varint form can appear. For 250 the
  // record is 01 00 01 FA 01 00, and cutting three bytes in front and two behind leaves FA.
  m.nics.push_back(NicHandshake{{}, {RegisteredMemoryRegion{value, 1, 0}}});
  const std::string all = m.to_bytes();
  // 01 (nics) 00 (endpoints) 01 (regions) | base_ptr | 01 (len) 00 (rkey)
  return all.substr(3, all.size() - 5);
}

TEST(HandshakeMetadata, VarintForms) {
  struct Row {
    std::uint64_t value;
    std::string want;
  };
  const Row rows[] = {
      {0, bytes({0x00})},
      {250, bytes({0xFA})},
      {251, bytes({0xFB, 0xFB, 0x00})},
      {65535, bytes({0xFB, 0xFF, 0xFF})},
      {65536, bytes({0xFC, 0x00, 0x00, 0x01, 0x00})},
      {4294967296ull, bytes({0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(encoded_varint(row.value), row.want);
  }
}

TEST(HandshakeMetadata, ExampleRecordBytes) {
  EXPECT_EQ(example_metadata().to_bytes(), kExample);
  auto decoded = HandshakeMetadata::from_bytes(kExample);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display_text();
  EXPECT_EQ(*decoded, example_metadata());
  EXPECT_EQ(HandshakeMetadata{}.to_bytes(), bytes({0x00}));
}

TEST(HandshakeMetadata, DecodeFailures) {
  struct Row {
    const char* name;
    std::string input;
    std::string want;  // empty: decodes
  };
  std::string lid_as_u32 = kExample;  // lid is byte 18
  // Two count bytes and the 16-byte gid put lid at offset 18. The value 5 would fit, but a 4-byte
  // payload is wider than the field allows.
  lid_as_u32.replace(18, 1, bytes({0xFC, 0x05, 0x00, 0x00, 0x00}));
  std::string qp_long_form = kExample;  // qp_num bytes 19..21 (FB 34 12)
  // Same value with a 4-byte payload; it is accepted because qp_num is a 32-bit field.
  qp_long_form.replace(19, 3, bytes({0xFC, 0x34, 0x12, 0x00, 0x00}));
  // In the huge count row the two trailing zeros decode as one NIC with empty lists; the second
  // NIC then finds no input. Removing the last byte of kExample takes away the region count.
  const Row rows[] = {
      {"empty input", "", "invalid argument: invalid handshake metadata"},
      {"no nics", bytes({0x00}), ""},
      {"one byte appended", kExample + bytes({0x00}), "invalid argument: trailing bytes in handshake metadata"},
      {"last byte removed", kExample.substr(0, kExample.size() - 1), "invalid argument: invalid handshake metadata"},
      {"lid in a 32-bit form", lid_as_u32, "invalid argument: invalid handshake metadata"},
      {"qp_num in a longer form", qp_long_form, ""},
      {"marker 254 as count", bytes({0xFE}), "invalid argument: invalid handshake metadata"},
      {"marker 255 as count", bytes({0xFF}), "invalid argument: invalid handshake metadata"},
      {"huge count, few bytes",
       bytes({0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00}),
       "invalid argument: invalid handshake metadata"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = HandshakeMetadata::from_bytes(row.input);
    if (row.want.empty()) {
      EXPECT_TRUE(decoded.has_value()) << decoded.error().display_text();
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().display_text(), row.want);
    }
  }
  auto long_form = HandshakeMetadata::from_bytes(qp_long_form);
  ASSERT_TRUE(long_form.has_value());
  EXPECT_EQ(long_form->nics[0].endpoints[0].qp_num, 4660u);
}

TEST(HandshakeMetadata, RoundTripAtEveryWidthEdge) {
  HandshakeMetadata m;
  for (int nic = 0; nic < 3; ++nic) {
    NicHandshake n;
    n.endpoints.push_back(RcEndpoint{{0xFE, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 65535, 4294967295u,
                                     16777215u});
    // This psn needs more than 24 bits and must still survive, since the codec does not check that
    // range.
    n.endpoints.push_back(RcEndpoint{{}, 0, 0, 4294967295u});
    // 251 and 65536 are the smallest values that need the 2-byte and 4-byte payloads; 250 is the
    // largest that needs none.
    n.endpoints.push_back(RcEndpoint{{}, 251, 65536, 250});
    n.memory_regions.push_back(RegisteredMemoryRegion{UINT64_MAX, UINT64_MAX, 4294967295u});
    n.memory_regions.push_back(RegisteredMemoryRegion{0x7f00'0000'0000ull, 1ull << 30, 0x1234});
    m.nics.push_back(n);
  }
  auto decoded = HandshakeMetadata::from_bytes(m.to_bytes());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display_text();
  EXPECT_EQ(*decoded, m);
}

}  // namespace
}  // namespace nimbra::transfer
