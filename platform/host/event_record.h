#pragma once
// The record that carries events from the RTOS and frames back to it over the
// host link: event id, payload length n, then n payload bytes. Both integers
// are unsigned 32-bit, most significant byte first; no NUL travels on the wire.
//
// The decoder is a pure function of the bytes fed to it (no I/O, no clock), so
// the host library, the simulator and a fuzz target all drive the same code.
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr std::size_t kRecordHeaderSize = 8;

// Anything longer is not a valid event. The limit keeps a confused or hostile
// peer from making the reader allocate whatever a length field claims.
constexpr uint32_t kRecordPayloadMax = 1048576;

// Writes the 8-byte header for a record of `length` payload bytes.
void EncodeRecordHeader(uint32_t event_id, uint32_t length, unsigned char* header);

// The whole record (header and payload) in one buffer, ready for one write.
std::vector<unsigned char> EncodeRecord(uint32_t event_id, const void* payload, uint32_t length);

enum class DecoderPhase {
  kHeader,   // collecting the 8 header bytes
  kPayload,  // collecting the payload of a valid record
  kDiscard,  // skipping the payload of an over-long record
};

struct RecordDecoder {
  DecoderPhase phase = DecoderPhase::kHeader;
  unsigned char header[kRecordHeaderSize] = {};
  std::size_t header_fill = 0;
  uint32_t event_id = 0;
  uint32_t length = 0;
  // Payload bytes seen so far; once a record is complete it holds the
  // payload followed by one NUL, so consumers get a terminated text.
  std::vector<unsigned char> payload;
  uint32_t discard_left = 0;
};

enum class DecodeEvent {
  kNeedMore,   // every byte given was consumed; no record completed
  kRecord,     // a record is complete: event_id, length and payload hold it
  kOversized,  // a header announced more than kRecordPayloadMax bytes; event_id
               // and length name it; its payload will be skipped
};

struct DecodeStep {
  std::size_t consumed;
  DecodeEvent event;
};

// Consumes bytes until one record completes, an over-long header is seen or
// the bytes run out. Call again with the unconsumed rest. A completed record
// stays readable in the decoder until the next call.
DecodeStep DecodeSome(RecordDecoder& decoder, const unsigned char* data, std::size_t size);

// Feeds all of data[0..size) through the decoder, calling on_record() for
// each completed record and on_oversized() for each record over the limit.
template <typename OnRecord, typename OnOversized>
void DecodeAll(RecordDecoder& decoder, const unsigned char* data, std::size_t size,
               OnRecord on_record, OnOversized on_oversized) {
  while (size > 0) {
    DecodeStep step = DecodeSome(decoder, data, size);
    data += step.consumed;
    size -= step.consumed;
    if (step.event == DecodeEvent::kRecord) on_record();
    if (step.event == DecodeEvent::kOversized) on_oversized();
  }
}

// True when the bytes fed so far end inside a record (header or payload).
bool DecoderInsideRecord(const RecordDecoder& decoder);
