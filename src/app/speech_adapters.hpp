// The store's transcriber and script cleaner over the one service client.
// Both forward to the client, which may be used from any thread.
#pragma once

#include <memory>

#include "speech/client.hpp"
#include "store/deps.hpp"

namespace tavrel::app {

class speechTranscriber final : public store::Transcriber {
 public:
  explicit speechTranscriber(std::shared_ptr<speech::Client> client) : client_(std::move(client)) {}
  Result<model::Script> Transcribe(const Context& ctx, const std::string& wavPath) override;
  Result<model::Script> TranscribeWatched(const Context& ctx, const std::string& wavPath,
                                          const std::function<void()>& uploaded) override;

 private:
  std::shared_ptr<speech::Client> client_;
};

class speechCleaner final : public store::ScriptCleaner {
 public:
  explicit speechCleaner(std::shared_ptr<speech::Client> client) : client_(std::move(client)) {}
  Result<model::Script> FixScript(const Context& ctx, const model::Script& script,
                                  const std::string& targetLanguage) override;

 private:
  std::shared_ptr<speech::Client> client_;
};

}  // namespace tavrel::app
