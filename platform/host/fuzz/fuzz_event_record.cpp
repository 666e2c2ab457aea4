// Fuzz target: the record decoder of the host event link, fed in chunks.
//
// Input: a count byte k (taken mod 8, plus 1), then k chunk sizes of one byte
// each, then the byte stream. The stream is fed to DecodeSome in chunks of
// those sizes, used in turn over and over; a size of 0 is one call with no
// bytes, followed by a chunk of one byte so the feed goes on. Each chunk sits
// in a heap block of exactly its size, so a read past it is reported.
//
// What must hold: whatever the chunking, the decoder yields exactly the
// records and over-long headers that a plain walk over the whole stream
// finds, in order, with every payload NUL-terminated; it consumes no more
// than it is given and stops short only to hand over an event; and it ends
// inside a record exactly when the stream does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/host/event_record.h"

namespace {

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Seen {
  DecodeEvent event;
  uint32_t event_id;
  uint32_t length;
  std::vector<unsigned char> payload;  // records only, without the NUL
  bool operator==(const Seen& other) const {
    return event == other.event && event_id == other.event_id && length == other.length &&
           payload == other.payload;
  }
};

struct Walk {
  std::vector<Seen> seen;
  bool inside_record = false;
};

uint32_t BigEndian32(const unsigned char* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
         uint32_t{in[3]};
}

// The reference: the format read straight off the whole stream.
Walk WalkStream(const unsigned char* data, std::size_t size) {
  Walk walk;
  std::size_t at = 0;
  while (at < size) {
    if (size - at < kRecordHeaderSize) {
      walk.inside_record = true;
      break;
    }
    const uint32_t id = BigEndian32(data + at);
    const uint32_t length = BigEndian32(data + at + 4);
    at += kRecordHeaderSize;
    const std::size_t left = size - at;
    if (length > kRecordPayloadMax) {
      walk.seen.push_back({DecodeEvent::kOversized, id, length, {}});
    } else if (length <= left) {
      walk.seen.push_back({DecodeEvent::kRecord, id, length, {data + at, data + at + length}});
    }
    if (length > left) {
      walk.inside_record = true;
      break;
    }
    at += length;
  }
  return walk;
}

void Collect(const RecordDecoder& decoder, DecodeEvent event, Walk* walk) {
  Seen seen{event, decoder.event_id, decoder.length, {}};
  if (event == DecodeEvent::kRecord) {
    Check(
        decoder.payload.size() == std::size_t{decoder.length} + 1 && decoder.payload.back() == '\0',
        "record payload not its length plus a NUL");
    seen.payload.assign(decoder.payload.begin(), decoder.payload.end() - 1);
  }
  walk->seen.push_back(std::move(seen));
}

// Feeds one chunk until all of it is taken, collecting what completes.
void FeedChunk(RecordDecoder& decoder, const unsigned char* bytes, std::size_t size, Walk* walk) {
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[size > 0 ? size : 1]);
  std::memcpy(chunk.get(), bytes, size);
  std::size_t used = 0;
  do {
    const DecodeStep step = DecodeSome(decoder, chunk.get() + used, size - used);
    Check(step.consumed <= size - used, "consumed more than it was given");
    used += step.consumed;
    if (step.event == DecodeEvent::kNeedMore) {
      Check(used == size, "asked for more while bytes were left");
    } else {
      Collect(decoder, step.event, walk);
    }
  } while (used < size);
}

Walk DecodeInChunks(const unsigned char* data, std::size_t size,
                    const std::vector<std::size_t>& chunks) {
  RecordDecoder decoder;
  Walk walk;
  std::size_t at = 0;
  for (std::size_t turn = 0; at < size; ++turn) {
    const std::size_t wanted = chunks[turn % chunks.size()];
    if (wanted == 0) FeedChunk(decoder, data + at, 0, &walk);  // a call with nothing
    const std::size_t length = std::min(std::max<std::size_t>(wanted, 1), size - at);
    FeedChunk(decoder, data + at, length, &walk);
    at += length;
  }
  walk.inside_record = DecoderInsideRecord(decoder);
  return walk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = std::size_t{data[0]} % 8 + 1;
  if (size < 1 + count) return 0;
  const std::vector<std::size_t> chunks(data + 1, data + 1 + count);
  const unsigned char* stream = data + 1 + count;
  const std::size_t stream_size = size - 1 - count;

  const Walk expected = WalkStream(stream, stream_size);
  const Walk decoded = DecodeInChunks(stream, stream_size, chunks);
  Check(decoded.seen == expected.seen, "chunked decoding differs from the stream's records");
  Check(decoded.inside_record == expected.inside_record, "wrong end-of-stream state");
  return 0;
}
