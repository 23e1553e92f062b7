#include <sys/stat.h>

#include <cerrno>

#include "base/fs.hpp"
#include "speech/client.hpp"
#include "speech/wav.hpp"

namespace tavrel::speech {

namespace {

// `s` double-quoted with quotes, backslashes and control bytes escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

Result<model::Script> Client::Transcribe(const Context& ctx, const std::string& wavPath) {
  const int64_t ms = TRY(Validate(wavPath));
  if (ms > MaxAudioMs) return Fail(errors::New("Audio exceeds 60-minute service limit"));
  struct stat st {};
  if (::stat(wavPath.c_str(), &st) != 0) return Fail(fs::osError("stat", wavPath, errno));
  if (static_cast<uint64_t>(st.st_size) > MaxAudioBytes) return Fail(errors::New("Audio exceeds service size limit"));
  model::Script script = TRY(authorized<model::Script>(ctx, "/stt/transcribe", RequestBody::Audio(wavPath)));
  TRY(ValidateScript(script));
  return script;
}

Result<model::Script> Client::FixScript(const Context& ctx, const model::Script& script,
                                        const std::string& targetLanguage) {
  TRY(ValidateScript(script));
  if (!targetLanguage.empty() && !model::IsTranslateTarget(targetLanguage))
    return Fail(errors::New("unsupported translation target " + quote(targetLanguage)));
  std::string body = TRY(json::Marshal(ScriptRequest{script, targetLanguage}));
  if (body.size() > MaxFixRequestBytes) return Fail(errors::New("Script exceeds service size limit"));
  model::Script fixed = TRY(authorized<model::Script>(ctx, "/llm/fix-script", RequestBody::JSON(std::move(body))));
  TRY(ValidateScript(fixed));
  if (fixed.Segments.size() != script.Segments.size()) return Fail(errors::New("Cleanup changed segment count"));
  for (size_t i = 0; i < fixed.Segments.size(); ++i) {
    const auto& got = fixed.Segments[i];
    const auto& sent = script.Segments[i];
    if (got.ID != sent.ID || got.StartMs != sent.StartMs || got.EndMs != sent.EndMs)
      return Fail(errors::New("Cleanup changed segment identity or timing"));
  }
  for (const auto& w : fixed.Warnings) {
    if (w.TargetLanguage != targetLanguage)
      return Fail(errors::New("Cleanup returned a warning for another target language"));
  }
  return fixed;
}

}  // namespace tavrel::speech
