// Script cleaning: tidy white space, drop filler words, capitalise the
// starts of sentences. Identifiers, times and cue texts that would become
// empty are left as they are.
#pragma once

#include <string>
#include <string_view>

#include "model/model.hpp"

namespace tavrel::service {

// One cue's text, cleaned; `sentenceStart` says whether the text begins a
// sentence and is updated to whether the next text does.
std::string CleanText(std::string_view text, bool& sentenceStart);

// The cleaned copy of `script`: same cues, identities and times, `Cleaned`
// set. With a non-empty `target` (a translation was asked for) the text is
// kept untranslated and a "translation_fallback" warning covers the whole
// script, whose language then becomes "unknown".
model::Script CleanScript(const model::Script& script, const std::string& target);

}  // namespace tavrel::service
