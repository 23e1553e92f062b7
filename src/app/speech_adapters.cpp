#include "app/speech_adapters.hpp"

namespace tavrel::app {

Result<model::Script> speechTranscriber::Transcribe(const Context& ctx, const std::string& wavPath) {
  return client_->Transcribe(ctx, wavPath);
}

Result<model::Script> speechTranscriber::TranscribeWatched(const Context& ctx, const std::string& wavPath,
                                                           const std::function<void()>& uploaded) {
  return client_->Transcribe(ctx, wavPath, uploaded);
}

Result<model::Script> speechCleaner::FixScript(const Context& ctx, const model::Script& script,
                                               const std::string& targetLanguage) {
  return client_->FixScript(ctx, script, targetLanguage);
}

}  // namespace tavrel::app
