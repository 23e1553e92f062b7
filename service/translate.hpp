// Offline translation of a cleaned script with Apertium.
//
// The pairs are the Apertium modes installed in the data folder
// (DATA/modes/SRC-DST.mode, in ISO 639-3 codes, e.g. "eng-spa") whose two
// languages are in the translation target table; Debian's packages
// `apertium-eng-spa` and the like install them into /usr/share/apertium.
//
// One request is one `apertium -u -f txt -d DATA PAIR FILE` process, run
// without a shell from the program found on PATH, its text in a private
// temporary file: one cue per line, cues separated by an empty line, a
// cue's own line breaks as lines of its own. The process is killed when the
// request's context ends (the client left, the service stops, or the time
// limit passed). What comes back is matched line by line; a cue whose lines
// do not come back, or come back empty, keeps its text and is reported.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"

namespace tavrel::service {

struct TranslatorConfig {
  // Apertium's data folder (holding modes/).
  std::string dataDir = "/usr/share/apertium";
  // The program; a bare name is looked up on PATH.
  std::string program = "apertium";
  // Longest one request's translation may take.
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};
};

// A pair by the target table's codes: {"en", "es"}.
using LanguagePair = std::pair<std::string, std::string>;

class Translator {
 public:
  // Finds the installed pairs; none is not an error (every translation then
  // falls back).
  explicit Translator(TranslatorConfig config);

  const std::vector<LanguagePair>& Pairs() const { return pairs_; }
  bool Has(const std::string& source, const std::string& target) const;

  // The translation of each text (same order), or nullopt for a text that
  // came back empty or did not come back. An error only when the run itself
  // could not be made or was ended (the context's error then).
  Result<std::vector<std::optional<std::string>>> Translate(const Context& ctx, const std::string& source,
                                                            const std::string& target,
                                                            const std::vector<std::string>& texts,
                                                            const std::string& tmpDir) const;

 private:
  TranslatorConfig config_;
  std::vector<LanguagePair> pairs_;
};

// The ISO 639-3 code Apertium names a language of the target table by
// ("es" → "spa"); "" for a code outside the table.
std::string ApertiumCode(const std::string& code);

// The cleaned script with the translated texts put in: where a text is
// missing the cue keeps its text and falls under a "translation_fallback"
// warning (one per run of such cues, reason "provider_failure"). The
// script's language becomes the target, or "unknown" when no cue was
// translated.
model::Script WithTranslation(model::Script cleaned, const std::string& target,
                              const std::vector<std::optional<std::string>>& texts);

}  // namespace tavrel::service
