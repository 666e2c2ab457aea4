/*
 * Checks the host link's record format from both sides: encoded bytes are compared with a fixed
 * layout, then streams of records are fed to a decoder in pieces of varying size. Feed drives
 * DecodeSome until its input is used up and turns the events into Decoded values the tests can
 * compare. The decoder keeps its state between calls, so one decoder must see a stream's pieces in
 * order.
 */
#include "platform/host/event_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// One decoder event in comparable form; an oversized record keeps its id but has an empty payload.
struct Decoded {
  uint32_t id;
  std::string payload;
  bool oversized;
  bool operator==(const Decoded& other) const {
    return id == other.id && payload == other.payload && oversized == other.oversized;
  }
};

// GoogleTest picks this up by overload lookup for failure messages. Ids print in hex without a
// prefix, so 13 shows as d.
void PrintTo(const Decoded& d, std::ostream* os) {
  *os << (d.oversized ? "oversized " : "record ") << std::hex << d.id << " \"" << d.payload << "\"";
}

Bytes Record(uint32_t id, const std::string& payload) {
  return EncodeRecord(id, payload.data(), static_cast<uint32_t>(payload.size()));
}

// A header announcing `length` bytes followed by that many filler bytes.
Bytes RecordOfLength(uint32_t id, uint32_t length) {
  Bytes bytes(kRecordHeaderSize + length, 'z');
  EncodeRecordHeader(id, length, bytes.data());
  return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Feeds `bytes` to `decoder` and collects what comes out. Checks on the way
// that every completed payload carries its terminating NUL.
void Feed(RecordDecoder& decoder, const unsigned char* data, std::size_t size,
          std::vector<Decoded>& out) {
  // A call can stop at the end of a record or as soon as a length proves too large, so the
  // remainder is offered again.
  while (size > 0) {
    DecodeStep step = DecodeSome(decoder, data, size);
    // A larger count would wrap the unsigned size below and run past the buffer.
    ASSERT_LE(step.consumed, size);
    data += step.consumed;
    size -= step.consumed;
    if (step.event == DecodeEvent::kRecord) {
      // For "SD0" the length is 3 and the buffer 4 bytes; the last is the NUL, which the copy
      // below drops.
      ASSERT_EQ(decoder.payload.size(), decoder.length + std::size_t{1});
      EXPECT_EQ(decoder.payload[decoder.length], '\0');
      out.push_back({decoder.event_id,
                     std::string(decoder.payload.begin(), decoder.payload.end() - 1), false});
    } else if (step.event == DecodeEvent::kOversized) {
      out.push_back({decoder.event_id, "", true});
    } else {
      ASSERT_EQ(size, 0u) << "kNeedMore must consume everything";
    }
  }
}

// The chunk must not be zero, or the loop would never advance. The last piece may be shorter: 53
// bytes in chunks of 7 end with one of 4.
std::vector<Decoded> DecodeInChunks(const Bytes& stream, std::size_t chunk) {
  RecordDecoder decoder;
  std::vector<Decoded> out;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    Feed(decoder, stream.data() + at, std::min(chunk, stream.size() - at), out);
  }
  EXPECT_FALSE(DecoderInsideRecord(decoder));
  return out;
}

TEST(EventRecordEncode, HeaderIsBigEndianIdThenLengthThenBytes) {
  Bytes expected = {0x10, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'};
  EXPECT_EQ(Record(0x10000007, "abc"), expected);
  // An empty payload leaves the eight header bytes alone, and this id has its top bit set.
  Bytes empty = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0};
  EXPECT_EQ(Record(0xdeadbeef, ""), empty);
}

// Reads cut records at any byte; whatever the cut, the same records come out.
TEST(EventRecordDecode, SameRecordsWhereverTheStreamIsCut) {
  // The explicit length keeps the NUL inside the payload, which must not end the record.
  const std::string with_nul("x\0y", 3);
  Bytes stream = Join({Record(6, "{\"email\":\"a@b\"}"), Record(13, ""),
                       Record(0xdeadbeef, with_nul), Record(1, "SD0")});
  std::vector<Decoded> expected = {{6, "{\"email\":\"a@b\"}", false},
                                   {13, "", false},
                                   {0xdeadbeef, with_nul, false},
                                   {1, "SD0", false}};

  // Even chunks, from one byte at a time to the whole stream in one go.
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    EXPECT_EQ(DecodeInChunks(stream, chunk), expected) << "chunk " << chunk;
  }
  // Two pieces, cut at every byte boundary.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // A fresh decoder for each cut keeps state from leaking between rounds. Cuts at 0 and at the
    // full size make one piece empty, which Feed passes over.
    RecordDecoder decoder;
    std::vector<Decoded> out;
    Feed(decoder, stream.data(), cut, out);
    Feed(decoder, stream.data() + cut, stream.size() - cut, out);
    EXPECT_EQ(out, expected) << "cut at " << cut;
  }
}

TEST(EventRecordDecode, LengthLimitIsOneMebibyte) {
  struct Case {
    uint32_t length;
    bool delivered;
  };
  for (Case c : {Case{kRecordPayloadMax, true}, Case{kRecordPayloadMax + 1, false}}) {
    // The record after the large one shows that the decoder finds the next header at the right
    // byte, whether the payload was kept or skipped.
    Bytes stream = Join({Record(1, "before"), RecordOfLength(9, c.length), Record(2, "after")});
    std::vector<Decoded> out = DecodeInChunks(stream, 4096);
    ASSERT_EQ(out.size(), 3u) << "length " << c.length;
    EXPECT_EQ(out[0], (Decoded{1, "before", false}));
    EXPECT_EQ(out[1].id, 9u);
    EXPECT_EQ(out[1].oversized, !c.delivered);
    EXPECT_EQ(out[1].payload.size(), c.delivered ? c.length : 0u);
    EXPECT_EQ(out[2], (Decoded{2, "after", false}));
  }
}

TEST(EventRecordDecode, OversizedPayloadIsSkippedNotBuffered) {
  Bytes stream = RecordOfLength(9, 8u * 1024 * 1024);
  RecordDecoder decoder;
  std::vector<Decoded> out;
  // Half the stream is 4194308 bytes: the 8 of the header and 4194300 of payload. The oversized
  // event is already out by then, as it depends on the header alone.
  Feed(decoder, stream.data(), stream.size() / 2, out);
  EXPECT_EQ(out, (std::vector<Decoded>{{9, "", true}}));
  // Had the skipped bytes been stored, the capacity would be in the megabytes.
  EXPECT_LT(decoder.payload.capacity(), std::size_t{4096});
  EXPECT_TRUE(DecoderInsideRecord(decoder));
  Feed(decoder, stream.data() + stream.size() / 2, stream.size() - stream.size() / 2, out);
  // The end of the skipped payload raises no second event.
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(DecoderInsideRecord(decoder));
}

TEST(EventRecordDecode, StreamEndingInsideARecordDeliversOnlyWholeOnes) {
  Bytes whole = Record(4, "clip.mp4");
  Bytes cut_short = Record(5, "clip.mp4");
  // Cuts after 1 and 7 bytes fall inside the header, 8 keeps the header without payload, and 15 of
  // 16 lacks just the last byte.
  for (std::size_t keep : {std::size_t{1}, std::size_t{7}, std::size_t{8}, cut_short.size() - 1}) {
    Bytes stream = Join({whole, Bytes(cut_short.begin(), cut_short.begin() + keep)});
    RecordDecoder decoder;
    std::vector<Decoded> out;
    Feed(decoder, stream.data(), stream.size(), out);
    EXPECT_EQ(out, (std::vector<Decoded>{{4, "clip.mp4", false}})) << "kept " << keep;
    // This is how a reader can tell a stream that broke off from one that ended between records.
    EXPECT_TRUE(DecoderInsideRecord(decoder)) << "kept " << keep;
  }
}

}  // namespace
