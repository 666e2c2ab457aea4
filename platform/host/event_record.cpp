/*
 * Frames events as bytes and takes such frames apart again, however the stream is cut. DecodeSome
 * is a state machine over RecordDecoder: header bytes collect until StartPayload reads id and
 * length, then the payload is either collected and closed by FinishRecord, or skipped. All
 * progress between calls lives in the decoder, so each stream needs its own, fed in order.
 */
#include "platform/host/event_record.h"

#include <algorithm>
#include <cstring>

#include "base/big_endian.h"

namespace {

// The record is complete: terminate the payload so it can be handed on as a
// text, and get ready for the next header.
DecodeEvent FinishRecord(RecordDecoder& decoder) {
  // The NUL makes the payload one longer than length, so the phase must leave kPayload here; the
  // subtraction in TakePayloadBytes would otherwise wrap.
  decoder.payload.push_back('\0');
  decoder.phase = DecoderPhase::kHeader;
  return DecodeEvent::kRecord;
}

// The header is complete: decide between a record to collect and one to skip.
DecodeEvent StartPayload(RecordDecoder& decoder) {
  decoder.header_fill = 0;
  decoder.event_id = GetBigEndian32(decoder.header);
  decoder.length = GetBigEndian32(decoder.header + 4);
  decoder.payload.clear();
  if (decoder.length > kRecordPayloadMax) {
    // Skipped, never buffered: the claimed length is not to be trusted.
    decoder.payload.shrink_to_fit();
    // At least kRecordPayloadMax + 1, so kDiscard always starts with something to skip.
    decoder.discard_left = decoder.length;
    decoder.phase = DecoderPhase::kDiscard;
    return DecodeEvent::kOversized;
  }
  // The extra byte is room for FinishRecord's NUL, which then needs no reallocation.
  decoder.payload.reserve(std::size_t{decoder.length} + 1);
  decoder.phase = DecoderPhase::kPayload;
  // An empty record completes here, as there may be no further byte to bring DecodeSome into its
  // kPayload case.
  if (decoder.length == 0) return FinishRecord(decoder);
  return DecodeEvent::kNeedMore;
}

std::size_t TakeHeaderBytes(RecordDecoder& decoder, const unsigned char* data, std::size_t size) {
  // With 5 header bytes held and 10 offered, this takes 3 and leaves 7 for the payload.
  std::size_t take = std::min(size, kRecordHeaderSize - decoder.header_fill);
  std::memcpy(decoder.header + decoder.header_fill, data, take);
  decoder.header_fill += take;
  return take;
}

std::size_t TakePayloadBytes(RecordDecoder& decoder, const unsigned char* data, std::size_t size) {
  std::size_t take = std::min(size, std::size_t{decoder.length} - decoder.payload.size());
  decoder.payload.insert(decoder.payload.end(), data, data + take);
  return take;
}

std::size_t SkipDiscardBytes(RecordDecoder& decoder, std::size_t size) {
  std::size_t take = std::min(size, std::size_t{decoder.discard_left});
  decoder.discard_left -= static_cast<uint32_t>(take);
  if (decoder.discard_left == 0) decoder.phase = DecoderPhase::kHeader;
  return take;
}

}  // namespace

void EncodeRecordHeader(uint32_t event_id, uint32_t length, unsigned char* header) {
  PutBigEndian32(event_id, header);
  PutBigEndian32(length, header + 4);
}

std::vector<unsigned char> EncodeRecord(uint32_t event_id, const void* payload, uint32_t length) {
  std::vector<unsigned char> record(kRecordHeaderSize + length);
  EncodeRecordHeader(event_id, length, record.data());
  // An empty record may come with a null payload, which memcpy must not be given.
  if (length > 0) std::memcpy(record.data() + kRecordHeaderSize, payload, length);
  return record;
}

DecodeStep DecodeSome(RecordDecoder& decoder, const unsigned char* data, std::size_t size) {
  std::size_t used = 0;
  while (used < size) {
    switch (decoder.phase) {
      case DecoderPhase::kHeader:
        used += TakeHeaderBytes(decoder, data + used, size - used);
        if (decoder.header_fill == kRecordHeaderSize) {
          DecodeEvent event = StartPayload(decoder);
          if (event != DecodeEvent::kNeedMore) return {used, event};
        }
        break;
      case DecoderPhase::kPayload:
        used += TakePayloadBytes(decoder, data + used, size - used);
        if (decoder.payload.size() == decoder.length) return {used, FinishRecord(decoder)};
        break;
      case DecoderPhase::kDiscard:
        used += SkipDiscardBytes(decoder, size - used);
        break;
    }
  }
  return {used, DecodeEvent::kNeedMore};
}

bool DecoderInsideRecord(const RecordDecoder& decoder) {
  // The phase alone misses a partial header: after 3 bytes it is still kHeader, with header_fill
  // at 3.
  return decoder.phase != DecoderPhase::kHeader || decoder.header_fill > 0;
}
