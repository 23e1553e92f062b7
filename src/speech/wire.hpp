// The records exchanged with the speech-and-script service, their JSON
// forms, and the structural checks every script crossing the wire passes.
//
// This header (with wav.hpp) is the part of the client that the reference
// service shares: it pulls in neither libcurl nor libsecret.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "model/model.hpp"

namespace tavrel::speech {

// A point in time with nanosecond precision, from year 0 to 9999 in UTC.
// The default value is the zero time, 0001-01-01T00:00:00Z.
class Time {
 public:
  Time() = default;
  static Time Now();
  static Time FromUnix(int64_t sec, int32_t nsec = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);

  // RFC 3339 text: "2026-12-20T05:40:00Z", with up to nine fractional
  // digits when the time has them ("…:00.5Z"), always in UTC. Offsets in
  // the input are applied and not kept.
  std::string Format() const;
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const { return *this == Time(); }
  int64_t UnixSec() const { return sec_; }
  int32_t Nanos() const { return nsec_; }

  auto operator<=>(const Time&) const = default;

 private:
  static constexpr int64_t zeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = zeroUnix;
  int32_t nsec_ = 0;
};

// Reads and writes a Time field as RFC 3339 text inside a record's
// `fields`: `timeField(v, "expiresAt", s.ExpiresAt);`.
inline void timeField(json::EncodeVisitor& v, std::string_view key, const Time& t) {
  v.w.key(key);
  v.w.string(t.Format());
}
void timeField(json::DecodeVisitor& v, std::string_view key, Time& t);

struct ErrorDetail {
  std::string Code;
  std::string Message;

  bool operator==(const ErrorDetail&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
  }
};

// A failed exchange: the service's error body, the HTTP status and the
// Retry-After seconds. Carried as the payload of an Error (see ToError);
// callers find it with errors::As<APIError>.
struct APIError {
  ErrorDetail Detail;
  std::string RequestID;
  int Status = 0;      // not serialised
  int RetryAfter = 0;  // not serialised; 0 when absent or not a whole number

  // Detail.Message, with " (retry in N seconds)" when RetryAfter > 0.
  std::string Message() const;
  Error ToError() const;

  bool operator==(const APIError&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("error", s.Detail);
    v("requestId", s.RequestID);
  }
};

struct Login {
  std::string Username;
  std::string Password;

  bool operator==(const Login&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("username", s.Username);
    v("password", s.Password);
  }
};

struct Session {
  std::string Token;
  std::string Username;
  Time ExpiresAt;

  // Token and user name set, and `now` before the expiry. A token must be
  // visible ASCII: it goes into a request header.
  bool Valid(Time now = Time::Now()) const {
    if (Token.empty() || Username.empty() || !(now < ExpiresAt)) return false;
    for (char c : Token)
      if (c <= ' ' || c > '~') return false;
    return true;
  }

  bool operator==(const Session&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("token", s.Token);
    v("username", s.Username);
    timeField(v, "expiresAt", s.ExpiresAt);
  }
};

// What the page sees of the session.
struct SessionInfo {
  std::string Username;
  Time ExpiresAt;
  uint64_t Revision = 0;
  std::string Warning;

  bool operator==(const SessionInfo&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("username", s.Username);
    timeField(v, "expiresAt", s.ExpiresAt);
    v("revision", s.Revision);
    v.omitEmpty("warning", s.Warning);
  }
};

struct ScriptRequest {
  model::Script Script;
  std::string TargetLanguage;

  bool operator==(const ScriptRequest&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("script", s.Script);
    v("targetLanguage", s.TargetLanguage);
  }
};

// `s` without leading and trailing white space: ASCII and the Unicode
// space characters (U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
inline std::string_view TrimSpace(std::string_view s) { return trimSpace(s); }

// The service's limits.
inline constexpr size_t MaxSegments = 10'000;
inline constexpr size_t MaxWarnings = 10'000;
inline constexpr int64_t MaxAudioMs = 3'600'000;
inline constexpr uint64_t MaxAudioBytes = 121'634'816;  // 116 MiB
inline constexpr size_t MaxFixRequestBytes = 4'194'304;  // 4 MiB

// 1 to 10 000 segments whose starts and ends never move backwards, each
// inside the first hour with a non-blank text; then ValidateWarnings.
Result<void> ValidateScript(const model::Script& script);
// At most 10 000 well-formed warnings; a warned script claims no language.
Result<void> ValidateWarnings(const model::Script& script);

}  // namespace tavrel::speech
