#include "service/translate.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "service/tempfile.hpp"

namespace tavrel::service {

namespace {

// The target table's codes as Apertium names them.
const std::map<std::string, std::string>& apertiumCodes() {
  static const std::map<std::string, std::string> codes = {
      {"en", "eng"}, {"ru", "rus"}, {"nb", "nob"}, {"de", "deu"}, {"fr", "fra"}, {"es", "spa"}, {"it", "ita"},
      {"pt", "por"}, {"pl", "pol"}, {"tr", "tur"}, {"zh", "zho"}, {"ja", "jpn"}, {"ar", "ara"}};
  return codes;
}

std::string tableCode(const std::string& apertium) {
  for (const auto& [code, three] : apertiumCodes())
    if (three == apertium) return code;
  return "";
}

// A text's lines; a line of only white space counts as empty.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

bool blank(std::string_view line) { return trimSpace(line).empty(); }

// Apertium's stream format treats NUL as a flush mark and drops it; no
// other character needs escaping in its plain-text format, which escapes
// its own markup (^ $ @ * / < > { } [ ] \ #) on the way in and out.
std::string sendable(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) out += c == '\0' ? ' ' : c;
  return out;
}

}  // namespace

std::string ApertiumCode(const std::string& code) {
  auto it = apertiumCodes().find(code);
  return it == apertiumCodes().end() ? "" : it->second;
}

Translator::Translator(TranslatorConfig config) : config_(std::move(config)) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(std::filesystem::path(config_.dataDir) / "modes", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".mode") || !it->is_regular_file(ec)) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    const size_t dash = stem.find('-');
    if (dash == std::string::npos || stem.find('-', dash + 1) != std::string::npos) continue;
    const std::string source = tableCode(stem.substr(0, dash)), target = tableCode(stem.substr(dash + 1));
    if (!source.empty() && !target.empty()) pairs_.emplace_back(source, target);
  }
  std::sort(pairs_.begin(), pairs_.end());
}

bool Translator::Has(const std::string& source, const std::string& target) const {
  return std::find(pairs_.begin(), pairs_.end(), LanguagePair{source, target}) != pairs_.end();
}

Result<std::vector<std::optional<std::string>>> Translator::Translate(const Context& ctx, const std::string& source,
                                                                      const std::string& target,
                                                                      const std::vector<std::string>& texts,
                                                                      const std::string& tmpDir) const {
  std::vector<std::optional<std::string>> out(texts.size());
  if (!Has(source, target)) return out;
  // What is sent: every non-empty line of every text, one unit each,
  // units separated by an empty line. `where[k]` is unit k's text and line.
  std::vector<std::vector<std::string>> lines(texts.size());
  std::vector<std::pair<size_t, size_t>> where;
  std::string input;
  for (size_t i = 0; i < texts.size(); ++i) {
    lines[i] = linesOf(texts[i]);
    for (size_t j = 0; j < lines[i].size(); ++j) {
      if (blank(lines[i][j])) continue;
      if (!where.empty()) input += "\n\n";
      input += sendable(lines[i][j]);
      where.emplace_back(i, j);
    }
  }
  if (where.empty()) return out;
  input += "\n";

  auto file = TempFile::Create(tmpDir, "tavrel-text-");
  if (!file) return Fail(file.error());
  if (!file->write(input) || !file->flush())
    return Fail(errors::New(std::string("writing the text to translate: ") + std::strerror(file->lastError())));

  auto [run, cancel] = Context::WithTimeout(ctx, config_.timeout);
  process::Command cmd{{config_.program, "-u", "-f", "txt", "-d", config_.dataDir,
                        ApertiumCode(source) + "-" + ApertiumCode(target), file->path()},
                       ""};
  std::string answer;
  const process::Exit ex = process::RunCollect(run, cmd, &answer);
  const std::optional<Error> ended = run.Err();
  cancel();
  if (auto err = ctx.Err()) return Fail(*err);
  if (ended) return Fail(errors::Wrapf(*ended, "translating: %w"));
  if (!ex.ok()) {
    const Error why = ex.startErr ? *ex.startErr : ex.waitErr ? *ex.waitErr : errors::New("no answer");
    log::Warn("service: translator failed", {{"err", why}, {"stderr", ex.stderrTail.substr(0, 500)}});
    return out;
  }

  // The answer holds the units in order, each on its line, with an empty
  // line between two units. A unit that went missing or merged with its
  // neighbour throws the count off: then nothing is trusted.
  std::vector<std::string> got = linesOf(answer);
  while (!got.empty() && blank(got.back())) got.pop_back();
  if (got.size() != 2 * where.size() - 1) {
    log::Warn("service: translator answer does not match", {{"sent", where.size()}, {"lines", got.size()}});
    return out;
  }
  std::vector<std::vector<std::optional<std::string>>> translated(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) translated[i].resize(lines[i].size());
  for (size_t k = 0; k < where.size(); ++k) {
    if (k > 0 && !blank(got[2 * k - 1])) {
      log::Warn("service: translator answer does not match", {{"unit", k}});
      return std::vector<std::optional<std::string>>(texts.size());
    }
    const std::string_view text = trimSpace(got[2 * k]);
    if (!text.empty()) translated[where[k].first][where[k].second] = std::string(text);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string joined;
    bool whole = true, any = false;
    for (size_t j = 0; j < lines[i].size(); ++j) {
      if (j > 0) joined += '\n';
      if (blank(lines[i][j])) {
        joined += lines[i][j];
      } else if (translated[i][j]) {
        joined += *translated[i][j];
        any = true;
      } else {
        whole = false;
      }
    }
    if (whole && any) out[i] = std::move(joined);
  }
  return out;
}

model::Script WithTranslation(model::Script cleaned, const std::string& target,
                              const std::vector<std::optional<std::string>>& texts) {
  cleaned.Warnings.clear();
  size_t done = 0;
  const size_t n = cleaned.Segments.size();
  for (size_t i = 0; i < n;) {
    if (i < texts.size() && texts[i]) {
      cleaned.Segments[i].Text = *texts[i];
      ++done;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < n && !(end < texts.size() && texts[end])) ++end;
    model::ScriptWarning w;
    w.Code = std::string(model::WarningTranslationFallback);
    w.Reason = "provider_failure";
    w.TargetLanguage = target;
    w.StartIndex = static_cast<int64_t>(i);
    w.EndIndex = static_cast<int64_t>(end);
    w.Attempts = 1;
    cleaned.Warnings.push_back(std::move(w));
    i = end;
  }
  cleaned.Language = done > 0 ? target : "unknown";
  return cleaned;
}

}  // namespace tavrel::service
