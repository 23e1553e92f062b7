// The service's Base64 body reader: the verdict and the bytes handed on are
// the same whether the body comes whole or in pieces.
#include "fuzz/driver.hpp"
#include "service/upload.hpp"

using namespace tavrel;
using S = service::AudioBodyReader::Status;

namespace {

// Feeds the body up to each cut, then the remainder, then calls finish. The first status other
// than Ok ends the read and is returned with the bytes handed on so far.
std::pair<S, std::string> read(std::string_view body, const std::vector<size_t>& cuts, uint64_t limit) {
  std::string got;
  service::AudioBodyReader r(limit, [&](std::string_view d) {
    got.append(d);
    return true;
  });
  size_t at = 0;
  S s = S::Ok;
  for (size_t cut : cuts) {
    // Cuts that do not advance or lie past the end are ignored: {3, 3, 9} on a 5-byte body feeds
    // bytes 0-2, then 3-4.
    if (cut <= at || cut > body.size()) continue;
    if ((s = r.feed(body.substr(at, cut - at))) != S::Ok) return {s, got};
    at = cut;
  }
  // When the last cut equals the body's length, this feeds an empty piece.
  if ((s = r.feed(body.substr(at))) != S::Ok) return {s, got};
  return {r.finish(), got};
}

}  // namespace

void FuzzOne(std::string_view data) {
  if (data.size() < 2) return;
  // First byte: the limit; second: the seed of the cut points.
  const uint64_t limit = static_cast<unsigned char>(data[0]);
  unsigned seed = static_cast<unsigned char>(data[1]);
  const std::string_view body = data.substr(2);
  std::vector<size_t> cuts;
  for (size_t at = 0; at < body.size();) {
    seed = seed * 1103515245u + 12345u;
    // Pieces are 1 to 7 bytes long and follow from the seed byte alone, so a saved input fails the
    // same way again. Seed 0 becomes 12345, whose upper bits are 0, giving a first cut at 1.
    at += 1 + (seed >> 16) % 7;
    cuts.push_back(at);
  }
  const auto whole = read(body, {}, limit);
  const auto pieces = read(body, cuts, limit);
  std::vector<size_t> bytes;
  for (size_t i = 1; i <= body.size(); ++i) bytes.push_back(i);
  const auto single = read(body, bytes, limit);
  FuzzCheck(whole.first == pieces.first && whole.first == single.first,
            "status differs: whole " + std::to_string(int(whole.first)) + ", pieces " +
                std::to_string(int(pieces.first)) + ", bytes " + std::to_string(int(single.first)));
  // After a refusal, how much was already handed on may depend on the cuts, so the bytes are
  // compared only on success.
  if (whole.first == S::Ok) FuzzCheck(whole.second == pieces.second && whole.second == single.second, "audio differs");
}

const std::vector<std::string>& FuzzDictionary() {
  static const std::vector<std::string> d = {"{\"audioBase64\":\"", "\"}", "QUJD", "==", "=", "\\/", "\\n",
                                             "{\"x\":[1,{\"a\":\"}\"}],", ",", "}", "\"audio\\u0042ase64\""};
  return d;
}
