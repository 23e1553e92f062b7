// The speech wire records and times: what decodes encodes, decodes again to
// the same record and encodes to the same text.
#include "fuzz/driver.hpp"
#include "speech/wire.hpp"

using namespace tavrel;

namespace {

template <class T>
void roundTrip(std::string_view data) {
  auto r = json::Unmarshal<T>(data);
  // Refusing the input is a valid outcome; the checks start once a record has been accepted.
  if (!r) return;
  auto text = json::Marshal(*r);
  if (!text) return;  // a float that is not finite
  auto back = json::Unmarshal<T>(*text);
  FuzzCheck(back.has_value(), "written record does not decode: " + *text + ": " +
                                  (back ? std::string() : back.error().message()));
  // Comparing the texts instead of the records means T needs no equality operator.
  FuzzCheck(json::Marshal(*back).value() == *text, "record text changes on a second round: " + *text);
}

}  // namespace

void FuzzOne(std::string_view data) {
  if (data.empty()) return;
  const std::string_view rest = data.substr(1);
  // The first byte picks the decoder. The cast matters where char is signed: byte 0xff gives 255 %
  // 5 = 0, the time check, but as -1 it would leave a negative remainder and land in the default
  // case.
  switch (static_cast<unsigned char>(data[0]) % 5) {
    case 0: {
      auto t = speech::Time::Parse(rest);
      if (!t) return;
      // Times are compared by value, so input spelled differently from what Format writes still
      // passes.
      auto back = speech::Time::Parse(t->Format());
      FuzzCheck(back.has_value() && *back == *t, "time does not read back: " + t->Format());
      return;
    }
    case 1: return roundTrip<speech::Session>(rest);
    case 2: return roundTrip<speech::SessionInfo>(rest);
    case 3: return roundTrip<speech::ScriptRequest>(rest);
    default: return roundTrip<model::Script>(rest);
  }
}

const std::vector<std::string>& FuzzDictionary() {
  static const std::vector<std::string> d = {"\"expiresAt\":", "\"9999-12-31T23:59:59-01:00\"", "+23:59", "-00:01",
                                             "\"segments\":[", "\"startMs\":", "\"endMs\":", "\"text\":", "T", "Z",
                                             "\"warnings\":[", "-0", "1e21"};
  return d;
}
