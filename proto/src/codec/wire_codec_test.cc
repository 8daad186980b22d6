/*
 * Pins the codec to exact wire bytes, exact error texts and agreement between its two decoding
 * paths. Encoding tests build a message and compare the output with hand-written bytes; decoding
 * tests feed hand-written bytes in and read back fields or the error text. The refusal table, the
 * UTF-8 cases and the randomized test also pass their inputs to expect_paths_agree(), which runs
 * both paths on one input. Keys in the byte lists are (field number << 3) | wire type, so 0x0a is
 * field 1, length-delimited, and 0x10 is field 2, varint.
 */
#include "proto/src/codec/wire_codec.h"

#include <random>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/nimbra.pb.h"
#include "proto/src/testing/fuzz_iterations_for_test.h"

namespace nimbra::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that hex values and character literals mix in one list without narrowing errors;
// each value keeps its low eight bits.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string encoded(const google::protobuf::Message& m) { return encode_message(m); }

// An input that unexpectedly decodes records a failure and yields an empty string, so the caller's
// comparison still runs and error() is never read from a successful result.
template <class M>
std::string error_text(const Bytes& input) {
  auto r = decode<M>(input);
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error().display_text();
}

// Both decoding paths must agree on every input: same error text, or equal
// messages.
template <class M>
void expect_paths_agree(const Bytes& input) {
  // Each path fills its own message, so nothing one path stores can hide a difference in the
  // other.
  M fast;
  M walked;
  auto a = decode_message(input, fast);
  auto b = decode_message_by_schema(input, walked);
  // A fatal assertion returns from this helper only, not from the calling test; loops that must
  // stop on a mismatch have to check for failure themselves.
  ASSERT_EQ(a.has_value(), b.has_value());
  if (a) {
    fast.DiscardUnknownFields();  // the schema walk keeps no unknown fields
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(fast, walked));
  } else {
    EXPECT_EQ(a.error().display_text(), b.error().display_text());
  }
}

// ---- encoding

TEST(WireEncode, StatusOnlyRepliesAreFourBytes) {
  ResponseStatus ok;
  ok.set_ok(true);
  HealthResponse health;
  *health.mutable_status() = ok;
  SaveResponse save;
  *save.mutable_status() = ok;
  // The bytes are key 0x0a, length 2, then key 0x08 with value 1 for ok. The explicit length
  // matters for literals like "\x0a\x00" below, which would otherwise end at the zero byte.
  EXPECT_EQ(encoded(health), std::string("\x0a\x02\x08\x01", 4));
  EXPECT_EQ(encoded(save), std::string("\x0a\x02\x08\x01", 4));
  // A present status is written even when all its fields are default.
  ShutdownResponse empty_status;
  empty_status.mutable_status();
  EXPECT_EQ(encoded(empty_status), std::string("\x0a\x00", 2));
  EXPECT_EQ(encoded(ReleaseResponse()), "");
}

TEST(WireEncode, QueryResponseVariants) {
  QueryResponse loading;
  loading.mutable_loading();
  EXPECT_EQ(encoded(loading), std::string("\x0a\x00", 2));

  const std::string lease(16, '\x5a');
  QueryResponse ready;
  ready.mutable_ready()->set_hit_blocks(3);
  ready.mutable_ready()->set_lease(lease);
  // The length 0x14 is 20: two bytes for hit_blocks, two for the key and length of the lease, and
  // the 16 lease bytes.
  EXPECT_EQ(encoded(ready), std::string("\x12\x14\x08\x03\x12\x10", 6) + lease);

  QueryResponse none;
  none.mutable_ready();
  EXPECT_EQ(encoded(none), std::string("\x12\x00", 2));
}

TEST(WireEncode, TransferReplies) {
  ReleaseTransferLockResponse released;
  released.mutable_status()->set_ok(true);
  released.set_released_blocks(5);
  EXPECT_EQ(encoded(released), std::string("\x0a\x02\x08\x01\x10\x05", 6));
  released.set_released_blocks(0);
  // A zero count drops its key and value together, leaving the same bytes as a reply with only a
  // status.
  EXPECT_EQ(encoded(released), std::string("\x0a\x02\x08\x01", 4));

  RdmaHandshakeResponse handshake;
  handshake.mutable_status()->set_ok(true);
  handshake.set_handshake_metadata("MD");
  EXPECT_EQ(encoded(handshake), std::string("\x0a\x02\x08\x01\x12\x02MD", 8));

  QueryBlocksForTransferResponse transfer;
  transfer.mutable_status()->set_ok(true);
  auto* block = transfer.add_blocks();
  block->set_block_hash(std::string("\xab\xcd", 2));
  auto* slot = block->add_slots();
  slot->set_k_ptr(0x1000);
  slot->set_k_size(2048);
  slot->set_numa_node(1);
  transfer.set_transfer_session_id("s1");
  transfer.set_lock_timeout_secs(120);
  // Lengths nest from the inside out. The slot takes 8 bytes: 08 80 20 (0x1000 is 32 * 128), 10 80
  // 10 (2048 is 16 * 128) and 28 01. The block takes 4 for its hash, 2 for the slot's key and
  // length and those 8, giving 0x0e. The session id and the timeout, 0x78 for 120, follow.
  const Bytes want = bytes({0x0a, 0x02, 0x08, 0x01, 0x12, 0x0e, 0x0a, 0x02, 0xab, 0xcd, 0x12, 0x08, 0x08,
                            0x80, 0x20, 0x10, 0x80, 0x10, 0x28, 0x01, 0x1a, 0x02, 0x73, 0x31, 0x20, 0x78});
  EXPECT_EQ(bytes_of(encoded(transfer)), want);
  slot->set_numa_node(0);
  EXPECT_EQ(bytes_of(encoded(transfer)).size(), want.size() - 2);  // no 28 key on node 0
}

TEST(WireEncode, MetaServerRequests) {
  HeartbeatNodeRequest hb;
  hb.set_node("n");
  hb.set_node_id("id");
  EXPECT_EQ(encoded(hb), std::string("\x0a\x01n\x12\x02id", 7));
  UnregisterNodeRequest un;
  un.set_node("n");
  un.set_node_id("id");
  // The two requests use the same field numbers and types for node and node_id, so equal contents
  // give equal bytes.
  EXPECT_EQ(encoded(un), encoded(hb));

  InsertBlockHashesRequest insert;
  insert.add_block_hashes("h1");
  // Omitting defaults applies to singular fields only: an empty element of a repeated field is
  // still written, as 12 00, or the receiver would see one hash fewer.
  insert.add_block_hashes("");
  insert.set_node("n");
  insert.set_node_id("i");
  EXPECT_EQ(encoded(insert), std::string("\x12\x02h1\x12\x00\x1a\x01n\x22\x01i", 12));
}

// ---- decoding: accepted forms

TEST(WireDecode, EmptyAndUnknownOnlyBodiesDecode) {
  EXPECT_TRUE(decode<HealthRequest>({}).has_value());
  // Unknown varint 99, unknown bytes 7, unknown fixed32 8, fixed64 9, group 10.
  const Bytes unknown = bytes({0x98, 0x06, 0x05, 0x3a, 0x01, 0x00, 0x45, 1, 2, 3, 4, 0x49, 1, 2, 3, 4, 5, 6,
                               7, 8, 0x53, 0x08, 0x01, 0x54});
  EXPECT_TRUE(decode<ShutdownRequest>(unknown).has_value());
  // A known field behind the unknown ones shows that skipping consumed exactly their bytes;
  // stopping one byte early or late would misread the key 0x0a.
  auto r = decode<UnregisterRequest>(cat(unknown, bytes({0x0a, 0x01, 'x'})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->instance_id(), "x");
}

TEST(WireDecode, PackedAndUnpackedRepeatedScalarsAppend) {
  // Key 0x12 announces a packed run of block_ids and 0x10 a single value of the same field. The
  // mixed input uses both, and the values must come out in wire order.
  auto packed = decode<SaveLayer>(bytes({0x12, 0x02, 0x03, 0x04}));
  auto unpacked = decode<SaveLayer>(bytes({0x10, 0x03, 0x10, 0x04}));
  auto mixed = decode<SaveLayer>(bytes({0x12, 0x02, 0x03, 0x04, 0x10, 0x05}));
  ASSERT_TRUE(packed && unpacked && mixed);
  EXPECT_EQ(std::vector<int>(packed->block_ids().begin(), packed->block_ids().end()), (std::vector<int>{3, 4}));
  EXPECT_EQ(std::vector<int>(unpacked->block_ids().begin(), unpacked->block_ids().end()),
            (std::vector<int>{3, 4}));
  EXPECT_EQ(std::vector<int>(mixed->block_ids().begin(), mixed->block_ids().end()), (std::vector<int>{3, 4, 5}));
}

TEST(WireDecode, IntegerWidths) {
  // -1 from a standard encoder: ten bytes.
  auto ten = decode<LeaseLoad>(bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  ASSERT_TRUE(ten);
  // Nine 0xff bytes give 63 one bits and the final 0x01 gives the last, so all 64 bits are set.
  EXPECT_EQ(ten->block_ids(0), -1);
  // int32 as a five-byte varint keeps the low 32 bits.
  auto five = decode<SaveRequest>(bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0x0f}));
  ASSERT_TRUE(five);
  // Four 0xff bytes carry 28 one bits and 0x0f four more: 4294967295, whose 32 bits read as a
  // signed value are -1.
  EXPECT_EQ(five->device_id(), -1);
  // uint32 of 2^32 + 5 reads as 5.
  auto wide = decode<NodePrefixResult>(bytes({0x10, 0x85, 0x80, 0x80, 0x80, 0x10}));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->prefix_len(), 5u);
  // bool is true for any non-zero varint.
  auto flag = decode<ResponseStatus>(bytes({0x08, 0x80, 0x01}));
  ASSERT_TRUE(flag);
  // The bytes 80 01 encode 128, whose first varint byte carries only zero bits, so the whole value
  // has to be tested, not just its first byte.
  EXPECT_TRUE(flag->ok());
}

TEST(WireDecode, LaterValuesReplaceAndMessagesMerge) {
  auto r = decode<UnregisterRequest>(bytes({0x0a, 0x01, 'a', 0x0a, 0x01, 'b'}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->instance_id(), "b");
  // status present twice: ok from the first, message from the second.
  auto merged = decode<ReleaseTransferLockResponse>(bytes({0x0a, 0x02, 0x08, 0x01, 0x0a, 0x03, 0x12, 0x01, 'm'}));
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->status().ok());
  EXPECT_EQ(merged->status().message(), "m");
  // A reply without stale_after_secs reads as 0.
  auto hb = decode<HeartbeatNodeResponse>({});
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->stale_after_secs(), 0u);
}

TEST(WireDecode, NestingDownToTheLimit) {
  // Builds `depth` start keys followed by as many end keys. All use field 1, so each end key
  // matches the innermost open group and the depth is the only thing that can be refused.
  auto groups = [](int depth) {
    Bytes b;
    for (int i = 0; i < depth; ++i) b.push_back(0x0b);  // field 1, start group
    for (int i = 0; i < depth; ++i) b.push_back(0x0c);  // field 1, end group
    return b;
  };
  // Unknown groups of HealthRequest nest 100 levels deep, not 101.
  EXPECT_TRUE(decode<HealthRequest>(groups(100)).has_value());
  EXPECT_EQ(error_text<HealthRequest>(groups(101)), "failed to decode Protobuf message: recursion limit reached");
  expect_paths_agree<HealthRequest>(groups(100));
  expect_paths_agree<HealthRequest>(groups(101));
}

// ---- decoding: refusals and their texts

struct RefusalCase {
  // Shown through SCOPED_TRACE when a case fails.
  const char* name;
  // Decoded as a SaveRequest, so a SaveLayer has to be wrapped in field 4 (key 0x22) with its
  // length.
  Bytes input;
  std::string text;  // after "failed to decode Protobuf message: "
};

// The expected texts name the innermost field first and then each enclosing one. Errors in a key,
// or in a field the schema lacks, carry no name for that level, since no known field was being
// read.
TEST(WireDecode, RefusalTexts) {
  // Two texts tell overruns apart. "buffer underflow" means the input itself has too few bytes.
  // "delimited length exceeded" means the bytes exist but lie beyond an enclosing length: in 22 02
  // 0a 03 'a' 'b' 'c' the string can be read in full, yet it ends three bytes after the two-byte
  // message. In 12 01 80 01 the varint takes two bytes while its packed run allows one.
  const std::vector<RefusalCase> cases = {
      {"wrong wire type in nested field",
       bytes({0x22, 0x09, 0x11, 1, 2, 3, 4, 5, 6, 7, 8}),
       "SaveLayer.block_ids: SaveRequest.saves: invalid wire type: SixtyFourBit (expected Varint)"},
      {"instance_id not UTF-8", bytes({0x0a, 0x02, 0xc3, 0x28}),
       "SaveRequest.instance_id: invalid string value: data is not UTF-8 encoded"},
      {"truncated varint", bytes({0x10, 0x80}), "SaveRequest.tp_rank: invalid varint"},
      {"varint longer than ten bytes",
       bytes({0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "SaveRequest.tp_rank: invalid varint"},
      {"varint above 64 bits", bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       "SaveRequest.tp_rank: invalid varint"},
      {"key varint cut off", bytes({0x80}), "invalid varint"},
      {"key above u32", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key value: 4294967296"},
      {"wire type 6", bytes({0x0e}), "invalid wire type value: 6"},
      {"wire type 7", bytes({0x0f}), "invalid wire type value: 7"},
      {"tag 0", bytes({0x00}), "invalid tag value: 0"},
      {"string longer than input", bytes({0x0a, 0x05, 'a'}), "SaveRequest.instance_id: buffer underflow"},
      {"skipped bytes longer than input", bytes({0x3a, 0x05, 'a'}), "buffer underflow"},
      {"skipped fixed64 cut off", bytes({0x49, 1, 2}), "buffer underflow"},
      {"nested message runs past its length", bytes({0x22, 0x02, 0x0a, 0x03, 'a', 'b', 'c'}),
       "SaveRequest.saves: delimited length exceeded"},
      {"nested message longer than input", bytes({0x22, 0x09, 0x0a}), "SaveRequest.saves: buffer underflow"},
      {"packed run cut inside a varint", bytes({0x22, 0x04, 0x12, 0x01, 0x80, 0x01}),
       "SaveLayer.block_ids: SaveRequest.saves: delimited length exceeded"},
      {"end group without start", bytes({0x4c}), "unexpected end group tag"},
      {"known field as end group", bytes({0x0c}),
       "SaveRequest.instance_id: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"end group of another field", bytes({0x53, 0x64}), "unexpected end group tag"},
      {"group never closed", bytes({0x53, 0x08, 0x01}), "invalid varint"},
      {"message field as varint", bytes({0x20, 0x01}),
       "SaveRequest.saves: invalid wire type: Varint (expected LengthDelimited)"},
      {"scalar as packed run on a singular field", bytes({0x12, 0x01, 0x01}),
       "SaveRequest.tp_rank: invalid wire type: LengthDelimited (expected Varint)"},
      // Runs of block hashes: the failing value is the third, not the first.
      {"hash run cut off", bytes({0x22, 0x09, 0x1a, 0x01, 'a', 0x1a, 0x01, 'b', 0x1a, 0x05, 'c'}),
       "SaveLayer.block_hashes: SaveRequest.saves: buffer underflow"},
      {"hash run length cut off", bytes({0x22, 0x05, 0x1a, 0x01, 'a', 0x1a, 0x80}),
       "SaveLayer.block_hashes: SaveRequest.saves: invalid varint"},
      {"hash run past its message", bytes({0x22, 0x05, 0x1a, 0x01, 'a', 0x1a, 0x01, 'b'}),
       "SaveRequest.saves: delimited length exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text<SaveRequest>(c.input), "failed to decode Protobuf message: " + c.text);
    // Refusals are compared across both paths too, so the schema walk must produce the same text
    // as decode_message().
    expect_paths_agree<SaveRequest>(c.input);
  }
}

TEST(WireDecode, RunsOfRepeatedBytes) {
  // Hashes in runs, broken by block ids, an empty hash and an unknown field.
  const Bytes layer = bytes({0x1a, 0x01, 'a', 0x1a, 0x00, 0x1a, 0x02, 'b', 'c', 0x10, 0x07, 0x1a, 0x01, 'd',
                             0x38, 0x01, 0x1a, 0x01, 'e', 0x1a, 0x01, 'f'});
  auto r = decode<SaveLayer>(layer);
  ASSERT_TRUE(r.has_value());
  // The empty hash keeps its place, and neither the block id nor unknown field 7 (key 0x38) in
  // between may lose or reorder a hash.
  EXPECT_EQ(std::vector<std::string>(r->block_hashes().begin(), r->block_hashes().end()),
            (std::vector<std::string>{"a", "", "bc", "d", "e", "f"}));
  EXPECT_EQ(std::vector<int>(r->block_ids().begin(), r->block_ids().end()), std::vector<int>{7});
  expect_paths_agree<SaveLayer>(layer);
  // The layer is 22 bytes, so its length fits one varint byte; a layer of 128 bytes or more would
  // need a longer prefix here.
  Bytes request = bytes({0x22, static_cast<int>(layer.size())});
  request.insert(request.end(), layer.begin(), layer.end());
  // Wrapped in a request, the same runs are bounded by the layer's length instead of the end of
  // the input.
  expect_paths_agree<SaveRequest>(request);
}

// In the first input 0xff can start no UTF-8 sequence, in the second the varint for k_ptr ends on
// a continuation byte, and in the third the lease claims five bytes with none left.
TEST(WireDecode, ReplyRefusalTexts) {
  // NodePrefixResult.node not UTF-8, inside QueryPrefixBlocksResponse.nodes.
  EXPECT_EQ(error_text<QueryPrefixBlocksResponse>(bytes({0x0a, 0x03, 0x0a, 0x01, 0xff})),
            "failed to decode Protobuf message: NodePrefixResult.node: QueryPrefixBlocksResponse.nodes: "
            "invalid string value: data is not UTF-8 encoded");
  // Three levels: TransferSlotInfo inside TransferBlockInfo inside the reply.
  EXPECT_EQ(error_text<QueryBlocksForTransferResponse>(bytes({0x12, 0x04, 0x12, 0x02, 0x08, 0x80})),
            "failed to decode Protobuf message: TransferSlotInfo.k_ptr: TransferBlockInfo.slots: "
            "QueryBlocksForTransferResponse.blocks: invalid varint");
  // A member of a oneof is reported under the oneof's name.
  EXPECT_EQ(error_text<QueryResponse>(bytes({0x12, 0x02, 0x12, 0x05})),
            "failed to decode Protobuf message: QueryReady.lease: QueryResponse.outcome: buffer underflow");
}

TEST(WireDecode, FailedDecodeLeavesMessageCleared) {
  SaveRequest m;
  m.set_instance_id("old");
  // The input holds a valid instance_id before the key 0x10 that lacks its value. Neither the old
  // "old" nor the newly read "x" may remain, so the size afterwards must be 0.
  EXPECT_FALSE(decode_message(bytes({0x0a, 0x01, 'x', 0x10}), m).has_value());
  EXPECT_EQ(m.ByteSizeLong(), 0u);
}

TEST(WireDecode, OverlongKeysFallBackToSchemaWalk) {
  // Tag 1 as a six-byte key: the check accepts it, the generated parser
  // does not; the schema walk still stores the value.
  auto r = decode<UnregisterRequest>(bytes({0x8a, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 'z'}));
  ASSERT_TRUE(r.has_value());
  // 0x8a contributes 10 and the five bytes after it only zero bits, so the key still equals 0x0a,
  // followed by length 1 and 'z'.
  EXPECT_EQ(r->instance_id(), "z");
}

TEST(WireDecode, Utf8Strictness) {
  const std::vector<std::pair<Bytes, bool>> cases = {
      {bytes({'a', 0xc3, 0xa9}), true},         // é
      {bytes({0xf0, 0x9f, 0x98, 0x80}), true},  // U+1F600
      {bytes({0xc0, 0x80}), false},             // overlong NUL
      {bytes({0xed, 0xa0, 0x80}), false},       // surrogate
      {bytes({0xf4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
      {bytes({0xe2, 0x82}), false},              // truncated
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // Every text here is at most four bytes long, so a single byte can hold the length.
    Bytes input = bytes({0x0a, static_cast<int>(text.size())});
    input.insert(input.end(), text.begin(), text.end());
    EXPECT_EQ(decode<UnregisterRequest>(input).has_value(), ok);
    expect_paths_agree<UnregisterRequest>(input);
  }
}

// Random bytes and mutated valid messages: no crash, and both decoding paths
// agree on every input.
TEST(WireDecode, RandomInputsNeverCrashAndPathsAgree) {
  // The fixed seed makes each run generate the same sequence, so a reported input number can be
  // reached again.
  std::mt19937_64 rng(20241217);
  RegisterContextRequest reg;
  reg.set_instance_id("inst");
  reg.set_namespace_("ns");
  // A negative int32 is written as a ten-byte varint, giving the edits a long varint to damage.
  reg.set_device_id(-3);
  reg.add_layer_names("layer.0");
  reg.add_wrapper_bytes(std::string(40, '\x01'));
  reg.add_num_blocks(1000);
  reg.add_layer_ids(7);
  QueryBlocksForTransferResponse transfer;
  auto* slot = transfer.add_blocks()->add_slots();
  slot->set_k_ptr(1ULL << 40);
  slot->set_v_size(77);
  // The empty seed takes no edits and so tests the empty input.
  const std::vector<Bytes> seeds = {bytes_of(encoded(reg)), bytes_of(encoded(transfer)), {}};
  const int iterations = testing::fuzz_iterations(20000);
  for (int i = 0; i < iterations; ++i) {
    Bytes input;
    // Even rounds use up to 63 random bytes. Odd rounds damage a valid encoding, which keeps
    // enough structure to reach nested fields that pure noise seldom gets to.
    if (i % 2 == 0) {
      input.resize(rng() % 64);
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    } else {
      input = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      // An erase can empty the input, and the check then ends the loop before rng() % input.size()
      // divides by zero.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const std::size_t at = rng() % input.size();
        // Overwrites, removes or inserts one byte. Removing or inserting also shifts what follows,
        // so the lengths written earlier no longer fit their contents.
        switch (rng() % 3) {
          case 0: input[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: input.erase(input.begin() + static_cast<long>(at)); break;
          default: input.insert(input.begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng())); break;
        }
      }
    }
    // Each input is tried against all three types, so an encoding of one message also serves as
    // foreign input for the others.
    expect_paths_agree<RegisterContextRequest>(input);
    expect_paths_agree<QueryBlocksForTransferResponse>(input);
    expect_paths_agree<SaveRequest>(input);
    // Stops at the first bad input, since a fatal failure inside the helper does not leave this
    // loop; the index tells which round failed.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "input #" << i;
      return;
    }
  }
}

}  // namespace
}  // namespace nimbra::proto
