/*
 * Walks a JSON request body character by character and turns its Base64 audio into bytes for a
 * sink, without holding the whole body. A sticky status guards feed, step runs the state machine,
 * and b64_ appends decoded bytes to decoded_, which emit counts, hands on and clears. Parse state
 * lives in members, so a chunk may end anywhere, even inside an escape or a Base64 quantum. The
 * caller feeds the chunks in order and then calls finish, because Ok from feed says only that
 * nothing has failed so far.
 */
#include "service/upload.hpp"

#include <array>

#include "base/json.hpp"

namespace tavrel::service {

namespace {

// Both caps count raw characters, escapes included, and keep key_ and other_ from growing with the
// body.
constexpr size_t kMaxIgnoredValue = 64 * 1024;
constexpr size_t kMaxKey = 1024;

// Maps the alphabet to 6-bit values, 'A' to 0, 'a' to 26 and '/' to 63, and every other byte to
// -1, which feed rejects.
constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool Base64Decoder::feed(std::string_view in, std::string& out) {
  if (bad_) return false;
  for (char ch : in) {
    if (ended_) return !(bad_ = true);
    if (ch == '=') {
      // Padding needs two data characters before it: one alone carries 6 bits, less than a byte.
      if (have_ < 2) return !(bad_ = true);
      ++pad_;
      if (++have_ == 4) {
        // One '=' leaves 18 bits in acc_: "TWE=" gives 79236, so >> 10 yields 77 ('M') and >> 2,
        // masked, yields 97 ('a'). Two leave 12 bits: "TQ==" gives 1232, and >> 4 yields 77. The
        // spare low bits are dropped.
        if (pad_ == 1) {
          out += static_cast<char>(acc_ >> 10);
          out += static_cast<char>((acc_ >> 2) & 0xff);
        } else {
          out += static_cast<char>(acc_ >> 4);
        }
        ended_ = true;
        have_ = 0;
      }
      continue;
    }
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    int v = kTable[static_cast<unsigned char>(ch)];
    if (v < 0 || pad_ > 0) return !(bad_ = true);
    acc_ = (acc_ << 6) | static_cast<uint32_t>(v);
    if (++have_ == 4) {
      out += static_cast<char>((acc_ >> 16) & 0xff);
      out += static_cast<char>((acc_ >> 8) & 0xff);
      out += static_cast<char>(acc_ & 0xff);
      have_ = 0;
      acc_ = 0;
    }
  }
  return true;
}

AudioBodyReader::AudioBodyReader(uint64_t maxAudioBytes, Sink sink) : max_(maxAudioBytes), sink_(std::move(sink)) {}

AudioBodyReader::Status AudioBodyReader::emit() {
  if (decoded_.empty()) return Status::Ok;
  // Counted before the sink runs, so audioBytes includes a piece the sink refused.
  written_ += decoded_.size();
  if (written_ > max_) return fail(Status::TooLarge);
  if (!sink_(decoded_)) return fail(Status::SinkFailed);
  decoded_.clear();
  return Status::Ok;
}

AudioBodyReader::Status AudioBodyReader::feed(std::string_view chunk) {
  if (status_ != Status::Ok) return status_;
  return step(chunk);
}

AudioBodyReader::Status AudioBodyReader::step(std::string_view chunk) {
  size_t i = 0;
  while (i < chunk.size()) {
    const char c = chunk[i];
    switch (state_) {
      case State::BeforeObject:
        if (isSpace(c)) break;
        if (c != '{') return fail(Status::Invalid);
        state_ = State::BeforeKey;
        expectKey_ = false;
        break;
      case State::BeforeKey:
        if (isSpace(c)) break;
        if (c == '"') {
          state_ = State::InKey;
          key_.clear();
          keyEscape_ = false;
        } else if (c == '}' && !expectKey_) {
          state_ = State::Done;
        } else {
          return fail(Status::Invalid);
        }
        break;
      case State::InKey:
        if (static_cast<unsigned char>(c) < 0x20 || key_.size() >= kMaxKey) return fail(Status::Invalid);
        if (keyEscape_) {
          keyEscape_ = false;
        } else if (c == '\\') {
          keyEscape_ = true;
        } else if (c == '"') {
          auto parsed = json::Parse("\"" + key_ + "\"");
          if (!parsed || !parsed->isString()) return fail(Status::Invalid);
          currentIsAudio_ = parsed->asString() == "audioBase64";
          state_ = State::BeforeColon;
          break;
        }
        key_ += c;
        break;
      case State::BeforeColon:
        if (isSpace(c)) break;
        if (c != ':') return fail(Status::Invalid);
        state_ = State::BeforeValue;
        break;
      case State::BeforeValue:
        if (isSpace(c)) break;
        if (currentIsAudio_) {
          if (sawAudio_ || c != '"') return fail(Status::Invalid);
          sawAudio_ = true;
          audioEscape_ = false;
          state_ = State::InAudio;
          break;
        }
        other_.clear();
        otherDepth_ = 0;
        otherInString_ = false;
        otherEscape_ = false;
        state_ = State::InOther;
        continue;  // the first character belongs to the value
      case State::InAudio: {
        if (audioEscape_) {
          // Only "\/" can stand for a Base64 character.
          if (c != '/') return fail(Status::Invalid);
          audioEscape_ = false;
          // Bytes completed here wait in decoded_ for the next pass, which emits them even if its
          // run is empty, as it is when the closing quote follows.
          if (!b64_.feed("/", decoded_)) return fail(Status::Invalid);
          break;
        }
        // Decodes up to the next quote or backslash in one go. For TWFu\/w== the run "TWFu" emits
        // "Man", the escape feeds "/", and the next run "w==" completes the byte 0xff.
        size_t end = chunk.find_first_of("\"\\", i);
        std::string_view run = chunk.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        // The verdict follows the stream: the bytes decoded before a bad
        // character are counted against the limit first, so whether a body
        // is too large or malformed never depends on where TCP split it.
        const bool wellFormed = b64_.feed(run, decoded_);
        if (written_ + decoded_.size() > max_) return fail(Status::TooLarge);
        if (!wellFormed) return fail(Status::Invalid);
        if (auto s = emit(); s != Status::Ok) return s;
        if (end == std::string_view::npos) return Status::Ok;
        i = end;
        if (chunk[i] == '\\') {
          audioEscape_ = true;
        } else {
          if (!b64_.finish()) return fail(Status::Invalid);
          state_ = State::AfterValue;
        }
        break;
      }
      case State::InOther:
        // Separators and brackets inside a string are plain text, so the value ends only at a
        // comma or brace outside strings at depth 0. Depth counts both bracket kinds together; a
        // mismatch such as "[}" is left to json::Parse.
        if (otherInString_) {
          if (static_cast<unsigned char>(c) < 0x20) return fail(Status::Invalid);
          if (otherEscape_) otherEscape_ = false;
          else if (c == '\\') otherEscape_ = true;
          else if (c == '"') otherInString_ = false;
        } else if ((c == ',' || c == '}') && otherDepth_ == 0) {
          if (!json::Parse(other_)) return fail(Status::Invalid);
          state_ = State::AfterValue;
          continue;  // the separator is read in AfterValue
        } else if (c == '"') {
          otherInString_ = true;
        } else if (c == '{' || c == '[') {
          if (++otherDepth_ > 32) return fail(Status::Invalid);
        } else if (c == '}' || c == ']') {
          if (--otherDepth_ < 0) return fail(Status::Invalid);
        }
        if (other_.size() >= kMaxIgnoredValue) return fail(Status::TooLarge);
        other_ += c;
        break;
      case State::AfterValue:
        if (isSpace(c)) break;
        if (c == ',') {
          state_ = State::BeforeKey;
          expectKey_ = true;
        } else if (c == '}') {
          state_ = State::Done;
        } else {
          return fail(Status::Invalid);
        }
        break;
      case State::Done:
        if (!isSpace(c)) return fail(Status::Invalid);
        break;
    }
    ++i;
  }
  return Status::Ok;
}

AudioBodyReader::Status AudioBodyReader::finish() {
  if (status_ != Status::Ok) return status_;
  // A body cut off before its closing brace fails here although its audio has already reached the
  // sink, so the sink's data counts only once this returns Ok.
  if (state_ != State::Done || !sawAudio_) return fail(Status::Invalid);
  return Status::Ok;
}

}  // namespace tavrel::service
