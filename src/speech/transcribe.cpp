#include <cerrno>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "os/files.hpp"
#include "speech/client.hpp"
#include "speech/wav.hpp"

namespace tavrel::speech {

Result<model::Script> Client::Transcribe(const Context& ctx, const std::string& wavPath,
                                         const std::function<void()>& uploaded) {
  const int64_t ms = TRY(Validate(wavPath));
  if (ms > MaxAudioMs) return Fail(errors::New("Audio exceeds 60-minute service limit"));
  os::FileInfo st;
  if (os::Stat(wavPath, &st) != 0) return Fail(fs::osError("stat", wavPath, errno));
  if (static_cast<uint64_t>(st.size) > MaxAudioBytes) return Fail(errors::New("Audio exceeds service size limit"));
  model::Script script = TRY(authorized<model::Script>(ctx, "/stt/transcribe", RequestBody::Audio(wavPath, uploaded)));
  // No cues at all is the transcript of audio without speech; the caller
  // tells the user so. Any cue there is must be well formed.
  if (script.Segments.empty() && script.Warnings.empty()) return script;
  TRY(ValidateScript(script));
  return script;
}

Result<model::Script> Client::FixScript(const Context& ctx, const model::Script& script,
                                        const std::string& targetLanguage) {
  TRY(ValidateScript(script));
  if (!targetLanguage.empty() && !model::IsTranslateTarget(targetLanguage))
    return Fail(errors::New("unsupported translation target " + quote(targetLanguage)));
  std::string body = TRY(json::Marshal(ScriptRequest{script, targetLanguage}));
  // Measured on the encoded text, so field names and escapes count too.
  if (body.size() > MaxFixRequestBytes) return Fail(errors::New("Script exceeds service size limit"));
  model::Script fixed = TRY(authorized<model::Script>(ctx, "/llm/fix-script", RequestBody::JSON(std::move(body))));
  TRY(ValidateScript(fixed));
  // Must come before the loop, which indexes both scripts by `i`.
  if (fixed.Segments.size() != script.Segments.size()) return Fail(errors::New("Cleanup changed segment count"));
  for (size_t i = 0; i < fixed.Segments.size(); ++i) {
    const auto& got = fixed.Segments[i];
    const auto& sent = script.Segments[i];
    // One altered cue rejects the whole answer: sent as 1000 to 2500 ms and returned as 1000 to
    // 2400, it fails here.
    if (got.ID != sent.ID || got.StartMs != sent.StartMs || got.EndMs != sent.EndMs)
      return Fail(errors::New("Cleanup changed segment identity or timing"));
  }
  for (const auto& w : fixed.Warnings) {
    // An empty target is compared as well, so without a translation each warning must name no
    // language.
    if (w.TargetLanguage != targetLanguage)
      return Fail(errors::New("Cleanup returned a warning for another target language"));
  }
  return fixed;
}

}  // namespace tavrel::speech
