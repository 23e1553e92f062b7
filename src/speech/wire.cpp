/*
 * Converts times to and from RFC 3339 text and checks scripts against the service's limits. A time
 * is held as whole Unix seconds plus nanoseconds, and the factories here all pass through one
 * normalising step, which the field-by-field comparison relies on. Decoding a time field records
 * the first failure in the visitor and then does nothing more. The script check finishes with the
 * warning check, which can also be called alone.
 */
#include "speech/wire.hpp"

#include <fmt/format.h>


namespace tavrel::speech {

namespace chr = std::chrono;

Time Time::Now() { return FromSys(chr::system_clock::now()); }

Time Time::FromUnix(int64_t sec, int32_t nsec) {
  // Brings nsec into 0 to 999,999,999, so that each instant has one representation. FromUnix(5,
  // -1) becomes 4 seconds and 999,999,999 nanoseconds.
  sec += nsec / 1'000'000'000;
  nsec %= 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    sec -= 1;
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  return t;
}

Time Time::FromSys(chr::system_clock::time_point tp) {
  const auto ns = chr::duration_cast<chr::nanoseconds>(tp.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  // Negative for times before 1970 with a fraction; FromUnix borrows a second to correct it.
  int64_t rem = ns % 1'000'000'000;
  return FromUnix(sec, static_cast<int32_t>(rem));
}

std::string Time::Format() const {
  int64_t days = sec_ / 86400;
  int64_t secs = sec_ % 86400;
  // Division truncates toward zero, so times before 1970 need a step back. Second -1 gives day 0
  // and -1 seconds, corrected to day -1 and 86399: 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (nsec_ != 0) {
    // Padded to nine digits before trimming, so 500,000,000 prints as "5" and 5,000,000 as "005".
    // As nsec_ is not 0, trimming stops before the string is empty.
    std::string frac = fmt::format("{:09d}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

namespace {

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure neither pos nor out is changed.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<Time> Time::Parse(std::string_view text) {
  auto bad = [&] { return Fail(errors::New(fmt::format("parsing time \"{}\" as RFC 3339", text))); };
  size_t p = 0;
  int year, month, day, hour, minute, second;
  // The chain stops at the first mismatch, so the numbers are used only when all six were read.
  // The "T" must be upper case.
  if (!digits(text, p, 4, year) || !expect(text, p, '-') || !digits(text, p, 2, month) || !expect(text, p, '-') ||
      !digits(text, p, 2, day) || !expect(text, p, 'T') || !digits(text, p, 2, hour) || !expect(text, p, ':') ||
      !digits(text, p, 2, minute) || !expect(text, p, ':') || !digits(text, p, 2, second))
    return bad();
  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  // ok() refuses dates such as 30 February. A leap second, written as :60, is refused as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  int32_t nsec = 0;
  if (p < text.size() && text[p] == '.') {
    ++p;
    size_t n = 0;
    int64_t frac = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      // Later digits are still consumed but not added, which keeps frac within range however long
      // the fraction is.
      if (n < 9) frac = frac * 10 + (text[p] - '0');
      ++n;
      ++p;
    }
    if (n == 0) return bad();  // digits past the ninth are dropped
    // Scales to nanoseconds: ".5" has n = 1, so 5 is multiplied by ten eight times, giving
    // 500,000,000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    nsec = static_cast<int32_t>(frac);
  }
  int64_t offset = 0;
  if (p < text.size() && text[p] == 'Z') {
    ++p;
  } else if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    const int sign = text[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!digits(text, p, 2, oh) || !expect(text, p, ':') || !digits(text, p, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (p != text.size()) return bad();
  const int64_t days = chr::sys_days{ymd}.time_since_epoch().count();
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00 at +02:00, an
  // offset of 7200, becomes 10:00Z.
  const int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // With the offset applied the time must still fall in years 0-9999, or
  // Format would write a year of five digits or a negative one.
  constexpr int64_t firstUnix = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t lastUnix = 253402300799;   // 9999-12-31T23:59:59Z
  // A valid local date can still fall outside: 9999-12-31T23:30:00-01:00 lands in year 10000.
  if (unix < firstUnix || unix > lastUnix) return bad();
  return FromUnix(unix, nsec);
}

void timeField(json::DecodeVisitor& v, std::string_view key, Time& t) {
  if (v.err) return;
  const json::Value* m = v.obj.find(key);
  // A missing or null field is no error and leaves t as it was.
  if (!m || m->isNull()) return;
  const std::string path = v.path.empty() ? std::string(key) : v.path + "." + std::string(key);
  if (!m->isString()) {
    v.err = json::decodeTypeError(*m, path, "time");
    return;
  }
  auto parsed = Time::Parse(m->asString());
  if (!parsed) {
    v.err = errors::Wrapf(parsed.error(), "json: {}: %w", path);
    return;
  }
  t = *parsed;
}

std::string APIError::Message() const {
  if (RetryAfter <= 0) return Detail.Message;
  return fmt::format("{} (retry in {} seconds)", Detail.Message, RetryAfter);
}

Error APIError::ToError() const { return errors::WithPayload(Message(), *this); }

Result<void> ValidateScript(const model::Script& script) {
  if (script.Segments.empty() || script.Segments.size() > MaxSegments) return Fail(errors::New("invalid segment count"));
  int64_t prevStart = 0, prevEnd = 0;
  for (const auto& seg : script.Segments) {
    // Starts and ends are compared separately, so cues may overlap: 0–2000 then 1000–3000 passes,
    // while 0–3000 then 1000–2000 fails because the end moves back.
    if (seg.StartMs < 0 || seg.StartMs >= seg.EndMs || seg.StartMs < prevStart || seg.EndMs < prevEnd ||
        seg.EndMs > MaxAudioMs || TrimSpace(seg.Text).empty())
      return Fail(errors::New("invalid script timing or text"));
    prevStart = seg.StartMs;
    prevEnd = seg.EndMs;
  }
  return ValidateWarnings(script);
}

Result<void> ValidateWarnings(const model::Script& script) {
  if (script.Warnings.size() > MaxWarnings) return Fail(errors::New("invalid warning count"));
  const auto count = static_cast<int64_t>(script.Segments.size());
  for (size_t i = 0; i < script.Warnings.size(); ++i) {
    if (!script.Warnings[i].Valid(count)) return Fail(errors::Errorf("invalid translation warning {}", i));
  }
  // With warnings present, only an empty language or "unknown" passes.
  if (!script.Warnings.empty() && !script.Language.empty() && script.Language != "unknown")
    return Fail(errors::New("warned script must not claim a target language"));
  return Ok();
}

}  // namespace tavrel::speech
