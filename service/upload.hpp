// Streaming readers for the transcription request body
//   {"audioBase64": "<standard Base64 of the WAV file>"}
// which may be far larger than the service wants to hold in memory. The body
// is fed in arbitrary chunks as it arrives; decoded audio bytes go straight to
// a sink (a temporary file), so memory stays bounded whatever the body size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavrel::service {

// Standard Base64 with padding, decoded incrementally. Anything outside the
// alphabet, misplaced padding or a dangling quantum makes the input invalid.
class Base64Decoder {
 public:
  // Appends the bytes decoded from `in` to `out`; false on invalid input.
  bool feed(std::string_view in, std::string& out);
  // True when everything fed formed whole, correctly padded quanta.
  bool finish() const { return !bad_ && have_ == 0; }

 private:
  uint32_t acc_ = 0;
  int have_ = 0;     // characters in the current quantum
  int pad_ = 0;      // '=' seen in the current quantum
  bool ended_ = false;  // a padded quantum closed the data
  bool bad_ = false;
};

// Reads the JSON envelope around the Base64 audio. Members other than
// "audioBase64" are accepted and ignored (each at most 64 KiB of JSON).
class AudioBodyReader {
 public:
  enum class Status { Ok, Invalid, TooLarge, SinkFailed };
  // The sink receives decoded audio bytes in order; returning false stops
  // the reader with SinkFailed.
  using Sink = std::function<bool(std::string_view)>;

  AudioBodyReader(uint64_t maxAudioBytes, Sink sink);

  // Feeds the next chunk of the body. Once a call returns something other
  // than Ok, the reader stays in that state.
  Status feed(std::string_view chunk);
  // Call after the last chunk: Ok only for one complete object holding
  // exactly one "audioBase64" string of valid Base64.
  Status finish();

  uint64_t audioBytes() const { return written_; }

 private:
  enum class State { BeforeObject, BeforeKey, InKey, BeforeColon, BeforeValue, InAudio, InOther, AfterValue, Done };
  Status step(std::string_view chunk);
  Status emit();
  Status fail(Status s) { status_ = s; return s; }

  uint64_t max_;
  Sink sink_;
  Status status_ = Status::Ok;
  State state_ = State::BeforeObject;
  bool expectKey_ = false;  // after a comma a key must follow
  std::string key_;
  bool keyEscape_ = false;
  bool audioEscape_ = false;
  bool sawAudio_ = false;
  bool currentIsAudio_ = false;
  Base64Decoder b64_;
  std::string decoded_;
  uint64_t written_ = 0;
  // The value of an ignored member, collected and checked whole.
  std::string other_;
  int otherDepth_ = 0;
  bool otherInString_ = false;
  bool otherEscape_ = false;
};

}  // namespace tavrel::service
