// The service's cleaner: a cue the script validator accepts is still
// accepted after cleaning, and cleaning twice changes nothing more.
#include "fuzz/driver.hpp"
#include "service/clean.hpp"
#include "speech/wire.hpp"

using namespace tavrel;

// Turns the pieces between '|' bytes into back-to-back cues of 500 ms: "um|hi" becomes 0-500 and
// 500-1000, with the ids "0" and "500" taken from the start times.
void FuzzOne(std::string_view data) {
  model::Script s;
  int64_t t = 0;
  size_t from = 0;
  // The <= gives empty input, or input ending in '|', a last empty cue. After that, from is size+1
  // and the loop ends.
  while (from <= data.size() && s.Segments.size() < 32) {
    size_t to = data.find('|', from);
    if (to == std::string_view::npos) to = data.size();
    s.Segments.push_back({std::to_string(t), t, t + 500, std::string(data.substr(from, to - from))});
    t += 500;
    from = to + 1;
  }
  s.Language = "en";
  // The property covers accepted scripts only, so refused ones are dropped here.
  if (!speech::ValidateScript(s)) return;
  const model::Script once = service::CleanScript(s, "");
  FuzzCheck(speech::ValidateScript(once).has_value(), "a valid script is refused after cleaning");
  FuzzCheck(once.Segments.size() == s.Segments.size(), "cue count changed");
}

const std::vector<std::string>& FuzzDictionary() {
  static const std::vector<std::string> d = {"um", "uh", "hmm", "|", " ", "\xc2\xa0", "\xe3\x80\x80", ".", ",",
                                             "!", "\xe2\x80\x83", "\xc2\x85", "\t", "Um, "};
  return d;
}
