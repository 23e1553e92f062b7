// The service over real HTTP(S) on 127.0.0.1, with real speech.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <signal.h>
#include <future>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "speech/wire.hpp"

namespace tavrel::service::testing {
namespace {

using speech::testing::chunk;
using speech::testing::fmtPayload;
using speech::testing::riff;

// Drives an in-process server over loopback connections and checks its answers, limits and
// clean-up. Tests build on the fixture: start() brings up a server from a Config, login() obtains
// a bearer token, and requests carry that token to the script and transcription routes. Several
// tests stop the server and start another with changed settings; the users file in the shared test
// folder survives this, so accounts remain. Where an HTTP client would be too well behaved, raw
// sockets send broken or endless requests.
const std::string kSentences =
    "We are going to the market to buy some fresh bread and milk. "
    "Please remember to close the window before you leave the house. "
    "The weather is very nice today and the children are playing outside.";

// An empty target asks for cleaning alone; a language code asks for translation as well.
std::string fixBody(const model::Script& s, const std::string& target = "") {
  return json::Marshal(speech::ScriptRequest{s, target}).value();
}

// A valid script with something to clean in both cues: a filler word in the first, repeated spaces
// in the second. The cues touch at 1000 ms, which is allowed.
model::Script twoCues() {
  model::Script s;
  s.Segments = {{"x1", 0, 1000, "um so this is it"}, {"x2", 1000, 2500, "we   start at 9:30."}};
  s.Language = "en";
  return s;
}

class Service : public ServerFixture {
 protected:
  // A raw TCP connection to the service (for what a well-behaved client
  // never sends); -1 and a test failure when it cannot connect.
  int connectRaw() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "cannot connect to the service";
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
};

// Follows one token from sign-in through use to logout, then a second one past its lifetime. Both
// must end with the same refusal as a token that was never issued.
TEST_F(Service, SignsInAndOutWithTokensThatExpireOrAreRevoked) {
  start();
  auto res = post("/v1/auth/login", json::Marshal(speech::Login{kUser, kPassword}).value());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto session = json::Unmarshal<speech::Session>(res->body);
  ASSERT_TRUE(session) << res->body;
  EXPECT_EQ(session->Username, kUser);
  EXPECT_TRUE(session->Valid());
  // Allows a lifetime of at most 3600 s; the clock is read after the token was issued, so a delay
  // cannot fail this.
  EXPECT_LT(session->ExpiresAt.UnixSec(), speech::Time::Now().UnixSec() + 3601);

  // A wrong password, an unknown user, empty fields and a name with a trailing space get the same
  // answer, which does not reveal whether the name exists. The last pair also shows that names are
  // not trimmed.
  for (auto [user, pw] : {std::pair{kUser, std::string("wrong")}, std::pair{std::string("mallory"), kPassword},
                          std::pair{std::string(""), std::string("")}, std::pair{kUser + " ", kPassword}})
    expectError(post("/v1/auth/login", json::Marshal(speech::Login{user, pw}).value()), 401,
                "Invalid username or password");
  // A body that cannot be decoded is a bad request, not a failed sign-in.
  for (std::string bad : {"", "{", "[]", "{\"username\":1,\"password\":\"x\"}"})
    expectError(post("/v1/auth/login", bad), 400, "Invalid request");

  const std::string token = session->Token;
  auto ok = post("/v1/llm/fix-script", fixBody(twoCues()), token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  // The empty string makes post() leave the header out. The last value is sent as "Bearer Basic
  // abc", since the fixture puts its prefix before whatever it is given.
  for (std::string wrong : {std::string(""), token + "x", std::string("Basic abc")})
    expectError(post("/v1/llm/fix-script", fixBody(twoCues()), wrong), 401, "Login required");

  auto out = post("/v1/auth/logout", "", token);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  expectError(post("/v1/llm/fix-script", fixBody(twoCues()), token), 401, "Login required");
  // A token can be logged out once; after that it no longer authorises even a logout.
  expectError(post("/v1/auth/logout", "", token), 401, "Login required");

  // An expired token is refused the same way.
  server->Stop();
  Config c = baseConfig();
  c.tokenTTL = std::chrono::seconds(1);
  start(c);
  const std::string shortLived = login();
  // 100 ms longer than the one-second lifetime set above.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  expectError(post("/v1/llm/fix-script", fixBody(twoCues()), shortLived), 401, "Login required");
}

TEST_F(Service, TranscribesSynthesisedSpeechIntoOrderedCues) {
  start();
  const std::string wav = speechWav(dir, "speech.wav", kSentences);
  auto duration = speech::Validate(wav);
  ASSERT_TRUE(duration) << duration.error().message();
  const std::string token = login();

  // Two uploads at once share the decoders and get the same answer.
  auto second = std::async(std::launch::async, [&] { return transcribeFile(wav, token, false); });
  auto res = transcribeFile(wav, token);
  auto res2 = second.get();
  ASSERT_TRUE(res && res2);
  ASSERT_EQ(res->status, 200) << res->body;
  ASSERT_EQ(res2->status, 200) << res2->body;
  // Equal bodies mean that neither the transfer method nor the parallel request affected the
  // recognised text or times.
  EXPECT_EQ(res->body, res2->body);

  auto script = json::Unmarshal<model::Script>(res->body);
  ASSERT_TRUE(script) << res->body;
  EXPECT_TRUE(speech::ValidateScript(*script)) << res->body;
  EXPECT_EQ(script->Language, "en");
  EXPECT_FALSE(script->Cleaned);
  EXPECT_GE(script->Segments.size(), 2u) << "cues are cut at pauses and at the maximum length";
  std::string text;
  for (size_t i = 0; i < script->Segments.size(); ++i) {
    const auto& s = script->Segments[i];
    EXPECT_LE(s.EndMs, *duration);
    // No cue may last longer than five seconds.
    EXPECT_LE(s.EndMs - s.StartMs, 5000);
    if (i) {
      EXPECT_GE(s.StartMs, script->Segments[i - 1].EndMs);
    }
    // Ids count from one in order: c1, c2 and so on.
    EXPECT_EQ(s.ID, "c" + std::to_string(i + 1));
    text += s.Text + " ";
  }
  const double recall = wordRecall(kSentences, text);
  std::printf("word recall %.2f on %lld ms of speech: %s\n", recall, static_cast<long long>(*duration), text.c_str());
  EXPECT_GE(recall, 0.4) << text;

  // Cleaning what was recognised keeps every cue's identity and times.
  auto fixed = post("/v1/llm/fix-script", fixBody(*script), token);
  ASSERT_TRUE(fixed);
  ASSERT_EQ(fixed->status, 200) << fixed->body;
  auto cleaned = json::Unmarshal<model::Script>(fixed->body);
  ASSERT_TRUE(cleaned);
  // The counts are asserted first because the loop below indexes both scripts with one counter.
  ASSERT_EQ(cleaned->Segments.size(), script->Segments.size());
  for (size_t i = 0; i < cleaned->Segments.size(); ++i) {
    EXPECT_EQ(cleaned->Segments[i].ID, script->Segments[i].ID);
    EXPECT_EQ(cleaned->Segments[i].StartMs, script->Segments[i].StartMs);
    EXPECT_EQ(cleaned->Segments[i].EndMs, script->Segments[i].EndMs);
  }
}

TEST_F(Service, RefusesBadAudioWithItsStatusAndKeepsServing) {
  start();
  const std::string token = login();
  const std::string pcm(32000, '\x10');
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    const char* message;
  } cases[] = {
      {"44.1 kHz stereo", riff(chunk("fmt ", fmtPayload(1, 2, 44100, 16)) + chunk("data", pcm)), 400, "Invalid request"},
      {"8-bit", riff(chunk("fmt ", fmtPayload(1, 1, 16000, 8)) + chunk("data", pcm)), 400, "Invalid request"},
      {"not a WAV", std::string("ID3 this is an mp3, honest"), 400, "Invalid request"},
      {"no data chunk", riff(chunk("fmt ", fmtPayload())), 400, "Invalid request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(transcribeBytes(c.bytes, token), c.status, c.message);
  }
  // Silence is no error: it is answered with no cues, never with a cue to burn in.
  auto silent = transcribeBytes(riff(chunk("fmt ", fmtPayload()) + chunk("data", std::string(64000, '\0'))), token);
  ASSERT_TRUE(silent);
  ASSERT_EQ(silent->status, 200) << silent->body;
  EXPECT_EQ(silent->body, R"({"segments":null,"language":"en","cleaned":false})");

  for (std::string bad : {"", "{\"audioBase64\":", "{\"audio\":\"UklGRg==\"}", "{\"audioBase64\":\"UklGR\"}",
                          "{\"audioBase64\":\"UklGRg==\"}}"})
    expectError(client()->Post("/v1/stt/transcribe", auth(token), bad, "application/json"), 400, "Invalid request");

  // A body declaring more than the limit is refused before it is read; one
  // that streams past the limit is cut off with the same answer.
  httplib::Headers big = auth(token);
  big.emplace("Content-Length", "999999999999");
  auto declared = client()->Post("/v1/stt/transcribe", big, "{}", "application/json");
  if (declared) {
    EXPECT_EQ(declared->status, 413);
  }
  const uint64_t tooMuch = speech::MaxAudioBytes + 3;
  auto streamed = client()->Post(
      "/v1/stt/transcribe", auth(token),
      [&](size_t offset, httplib::DataSink& sink) {
        const uint64_t total = 16 + 4 * ((tooMuch + 2) / 3) + 2;
        if (offset == 0) return sink.write("{\"audioBase64\":\"", 16);
        if (offset >= total) {
          sink.done();
          return true;
        }
        static const std::string block(1 << 20, 'A');
        const uint64_t left = total - 2 - offset;
        if (left == 0) return sink.write("\"}", 2);
        return sink.write(block.data(), std::min<uint64_t>(left, block.size()));
      },
      "application/json");
  expectError(streamed, 413, "Request exceeds service limits");

  // Audio one millisecond over an hour fits the size limit but not the
  // duration limit.
  const uint64_t dataBytes = uint64_t{speech::MaxAudioMs} * 32 + 2;
  using speech::testing::le32;
  const std::string head = Base64Encode("RIFF" + le32(static_cast<uint32_t>(36 + dataBytes)) + "WAVE" + "fmt " +
                                        le32(16) + fmtPayload() + "data" + le32(static_cast<uint32_t>(dataBytes)) +
                                        std::string(1, '\0'));
  ASSERT_EQ(head.size(), 60u);
  const uint64_t zeroQuads = (dataBytes - 1) / 3;  // the rest: 3 zero bytes per "AAAA", then one more
  auto hour = client()->Post(
      "/v1/stt/transcribe", auth(token),
      [&, sent = uint64_t{0}, stage = 0](size_t, httplib::DataSink& sink) mutable {
        static const std::string zeros = [] {
          std::string z;
          for (int i = 0; i < (1 << 18); ++i) z += "AAAA";
          return z;
        }();
        switch (stage) {
          case 0: ++stage; return sink.write("{\"audioBase64\":\"", 16) && sink.write(head.data(), head.size());
          case 1: {
            const uint64_t n = std::min<uint64_t>(zeroQuads - sent, zeros.size() / 4);
            sent += n;
            if (sent == zeroQuads) ++stage;
            return sink.write(zeros.data(), n * 4);
          }
          case 2: ++stage; return sink.write("AA==\"}", 6);
          default: sink.done(); return true;
        }
      },
      "application/json");
  expectError(hour, 413, "Request exceeds service limits");

  // A client that goes away in the middle of its upload.
  {
    const int fd = connectRaw();
    ASSERT_GE(fd, 0);
    const std::string partial = "POST /v1/stt/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                token + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                "10000\r\n{\"audioBase64\":\"UklGR" + std::string(5000, 'A');
    ASSERT_EQ(::send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(fd);
  }

  // Nothing was left behind (the broken upload may still be winding down),
  // and the server still serves.
  size_t leftovers = 0;
  for (int i = 0; i < 300; ++i) {
    leftovers = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("tavrel-audio-", 0) == 0) ++leftovers;
    if (leftovers == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(leftovers, 0u);
  EXPECT_FALSE(login().empty());
}

TEST_F(Service, FixesScriptsAndChecksWhatItIsSent) {
  start();
  const std::string token = login();
  auto res = post("/v1/llm/fix-script", fixBody(twoCues()), token);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // The filler word is gone and the new first word is capitalised, the run of spaces has become
  // one, and ids and times are unchanged. The exact text also fixes the order of the JSON fields.
  EXPECT_EQ(res->body,
            R"({"segments":[{"id":"x1","startMs":0,"endMs":1000,"text":"So this is it"},)"
            R"({"id":"x2","startMs":1000,"endMs":2500,"text":"we start at 9:30."}],"language":"en","cleaned":true})");

  res = post("/v1/llm/fix-script", fixBody(twoCues(), "ja"), token);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto translated = json::Unmarshal<model::Script>(res->body);
  ASSERT_TRUE(translated);
  // A translation request the service cannot fulfil is no error: it answers 200 with a valid
  // script, marks the language as unknown and names the requested one in a warning.
  EXPECT_EQ(translated->Language, "unknown");
  ASSERT_EQ(translated->Warnings.size(), 1u);
  EXPECT_EQ(translated->Warnings[0].TargetLanguage, "ja");
  EXPECT_TRUE(speech::ValidateScript(*translated));

  model::Script backwards = twoCues();
  // A negative time that also lies before the preceding cue.
  backwards.Segments[1].StartMs = -5;
  model::Script blank = twoCues();
  blank.Segments[0].Text = "   ";
  // Language codes must be known and in lower case, and a script needs at least one cue with
  // visible text. The last three bodies do not decode to a script at all.
  for (const std::string& bad : {fixBody(twoCues(), "EN"), fixBody(twoCues(), "klingon"), fixBody(model::Script{}),
                                 fixBody(backwards), fixBody(blank), std::string("{\"script\":"),
                                 // nesting deep enough to exhaust a stack when freed
                                 "{\"script\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
                                 std::string("{\"script\":{\"segments\":\"no\"}}")})
    expectError(post("/v1/llm/fix-script", bad, token), 400, "Invalid request");

  model::Script huge;
  // About 4.3 MB of text in 9000 cues. Ids are unique and times are in order, so size is the one
  // thing wrong with it.
  for (int i = 0; i < 9000; ++i)
    huge.Segments.push_back({"id" + std::to_string(i), i * 100, i * 100 + 50, std::string(480, 'w')});
  expectError(post("/v1/llm/fix-script", fixBody(huge), token), 413, "Request exceeds service limits");
  EXPECT_EQ(post("/v1/llm/fix-script", fixBody(twoCues()), token)->status, 200) << "still serving";
}

// English sentences of the kind a talk holds, one per cue.
const std::vector<std::string> kTalk = {
    "Welcome to the weekly show.", "Today we talk about the history of the city.",
    "My guest has written three books about old houses.", "Thank you for coming to the studio.",
    "It is a pleasure to be here with you.", "Let us start with the first question.",
    "Why did you choose to write about houses?", "I grew up in a small village near the river.",
    "Every house in the village had a story.", "My grandmother told me many of them.",
    "She remembered the names of every family.", "The oldest house was built four hundred years ago.",
    "Nobody lives there now, but the walls still stand.", "We visited it last summer with the children.",
    "The roof is broken and the garden is wild.", "Still, you can feel the life that it had.",
    "Do you think old houses should be saved?", "Some of them, yes, but not all of them.",
    "A city needs new buildings as well.", "People need homes that they can pay for.",
    "That is a difficult balance to find.", "The council has tried several plans.",
    "None of them has worked very well.", "What would you do if you were the mayor?",
    "I would listen to the people who live there.", "They know their streets better than anyone.",
    "Your second book is about bridges.", "Yes, bridges are houses for the road.",
    "The stone bridge in the centre is very famous.", "Tourists take pictures of it every day.",
    "It was almost destroyed during the war.", "The people of the town rebuilt it by hand.",
    "They carried the stones from the river.", "It took them more than ten years.",
    "That is a beautiful story.", "Many of our listeners have written to us.",
    "They want to know where to buy your books.", "The books are in every library in the country.",
    "You can also find them in the small shop near the station.", "What are you writing now?",
    "I am writing about the markets of the city.", "The market square is full of noise and colour.",
    "Farmers sell fruit and vegetables there every morning.", "I go there early to listen to them.",
    "They talk about the weather and the prices.", "We are almost out of time.",
    "Thank you very much for your answers.", "It was my pleasure.",
    "Next week we will talk about music.", "Goodbye and see you soon."};

model::Script talkScript() {
  model::Script s;
  s.Language = "en";
  for (size_t i = 0; i < kTalk.size(); ++i)
    s.Segments.push_back({"t" + std::to_string(i), int64_t(i) * 2000, int64_t(i) * 2000 + 1800, kTalk[i]});
  return s;
}

TEST_F(Service, TranslatesEnglishScriptsToSpanishCueByCue) {
  start();
  const std::string token = login();
  model::Script in = talkScript();
  ASSERT_EQ(in.Segments.size(), 50u);
  // Apertium's own markup characters and a line break, in one cue between
  // two others: it must come back as one cue, neither merged nor lost.
  in.Segments[20].Text = "The price is * 5 # and @ me ^ [x] \\ a/b <b>bold</b>\nand more.";
  auto res = post("/v1/llm/fix-script", fixBody(in, "es"), token);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto out = json::Unmarshal<model::Script>(res->body);
  ASSERT_TRUE(out);
  EXPECT_TRUE(speech::ValidateScript(*out));
  EXPECT_EQ(out->Language, "es");
  EXPECT_TRUE(out->Warnings.empty()) << res->body;
  EXPECT_TRUE(out->Cleaned);
  ASSERT_EQ(out->Segments.size(), in.Segments.size());
  size_t changed = 0;
  for (size_t i = 0; i < in.Segments.size(); ++i) {
    EXPECT_EQ(out->Segments[i].ID, in.Segments[i].ID);
    EXPECT_EQ(out->Segments[i].StartMs, in.Segments[i].StartMs);
    EXPECT_EQ(out->Segments[i].EndMs, in.Segments[i].EndMs);
    EXPECT_FALSE(out->Segments[i].Text.empty());
    if (out->Segments[i].Text != in.Segments[i].Text) ++changed;
  }
  EXPECT_GE(changed, 45u);
  EXPECT_EQ(out->Segments[0].Text, "Bienvenido al espectáculo semanal.");
  const std::string& marked = out->Segments[20].Text;
  for (std::string_view part : {"*", "5", "#", "@", "^", "[x]", "\\", "/b", "<b>", "</b>"})
    EXPECT_NE(marked.find(part), std::string::npos) << part << " in " << marked;
  // Its neighbours are themselves, translated.
  EXPECT_EQ(out->Segments[19].ID, "t19");
  EXPECT_EQ(out->Segments[21].ID, "t21");
  EXPECT_EQ(marked.find(out->Segments[21].Text), std::string::npos);

  // A pair that is not installed keeps today's fallback.
  res = post("/v1/llm/fix-script", fixBody(talkScript(), "de"), token);
  ASSERT_TRUE(res);
  auto fallback = json::Unmarshal<model::Script>(res->body);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->Language, "unknown");
  ASSERT_EQ(fallback->Warnings.size(), 1u);
  EXPECT_EQ(fallback->Warnings[0].EndIndex, 50);
}

// The process group of the translator at work in `dir`, or 0.
pid_t translatorGroup(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(cmd)), {});
    if (line.find(dir + "/tavrel-text-") == std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // pid (comm) state ppid pgrp …
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    return pgrp;
  }
  return 0;
}

// Whether a process of the group still runs (a zombie waiting for its
// reaper has ended).
bool groupAlive(pid_t pgrp) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgrp && state != "Z" && state != "X") return true;
  }
  return false;
}

TEST_F(Service, ATranslationEndsWithItsClient) {
  start();
  const std::string token = login();
  model::Script big;
  big.Language = "en";
  for (int i = 0; i < int(speech::MaxSegments); ++i)
    big.Segments.push_back({"b" + std::to_string(i), i * 300, i * 300 + 290,
                            kTalk[size_t(i) % kTalk.size()] + " " + kTalk[size_t(i + 7) % kTalk.size()] + " " +
                                kTalk[size_t(i + 19) % kTalk.size()] + " " + kTalk[size_t(i + 31) % kTalk.size()]});
  const std::string body = fixBody(big, "es");
  ASSERT_LT(body.size(), speech::MaxFixRequestBytes);
  const int fd = connectRaw();
  ASSERT_GE(fd, 0);
  const std::string request = "POST /v1/llm/fix-script HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += size_t(n);
  }
  pid_t group = 0;
  for (int i = 0; i < 200 && !group; ++i) {
    group = translatorGroup(dir.path());
    if (!group) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!group) {
    char buf[512] = {};
    ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
    ::close(fd);
    FAIL() << "the translator never started; the service answered: " << buf;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(groupAlive(group)) << "the translation ended before the client left; make it longer";
  ::close(fd);
  const auto left = std::chrono::steady_clock::now();
  while (groupAlive(group) && std::chrono::steady_clock::now() - left < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(groupAlive(group)) << "the translator outlived its client";
  EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(1));
  // And the service still translates.
  auto res = post("/v1/llm/fix-script", fixBody(talkScript(), "es"), token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(Service, LimitsEachUsersRateWithRetryAfter) {
  start();
  // Bob is added while the server runs, so his sign-in on the next line needs the change to be
  // picked up without a restart.
  ASSERT_TRUE(AddUser(dir.file("users.json"), "bob", "bob-pw", false));
  const std::string alice = login(), bob = login("bob", "bob-pw");
  auto cli = client();
  const std::string body = fixBody(twoCues());
  int ok = 0, limited = 0;
  for (int i = 0; i < 100; ++i) {
    auto res = cli->Post("/v1/llm/fix-script", auth(alice), body, "application/json");
    ASSERT_TRUE(res) << i;
    if (res->status == 200) {
      ++ok;
      continue;
    }
    expectError(res, 429, "Too much traffic");
    // A missing header converts to 0 and fails the lower bound.
    const int retry = std::atoi(res->get_header_value("Retry-After").c_str());
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 2);
    ++limited;
  }
  EXPECT_GE(ok, 30);
  // With a burst of 30 and one more per second, 60 successes would need the loop to run for some
  // 30 s.
  EXPECT_LT(ok, 60) << "the burst is 30 and the refill one a second";
  EXPECT_EQ(ok + limited, 100);
  // The same connection is used with Bob's token, so the limit must follow the user and not the
  // connection.
  auto other = cli->Post("/v1/llm/fix-script", auth(bob), body, "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200) << "another user is not slowed down";

  // Guessing a password is throttled per user name the same way.
  server->Stop();
  Config slow = baseConfig();
  slow.rateBurst = 5;
  // One attempt per 1000 s, so nothing is refilled during the loop and exactly the first five
  // guesses reach the password check.
  slow.ratePerSecond = 0.001;
  start(slow);
  auto fresh = client();
  std::vector<int> statuses;
  for (int i = 0; i < 10; ++i) {
    auto res = fresh->Post("/v1/auth/login", json::Marshal(speech::Login{"bob", "guess" + std::to_string(i)}).value(),
                           "application/json");
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 401, 429, 429, 429, 429, 429}));
  // This comes from the same address as the guesses, so the address alone is not what is limited.
  EXPECT_FALSE(login().empty()) << "another user name still signs in";
}

// Resident memory of this process, in KiB.
long residentKiB() {
  // Read from Linux's /proc, where the figure follows the six characters of the label. The server
  // runs in this process, so its memory is included. Returns 0 when the line is not found.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

TEST_F(Service, CountsFailedSignInsPerUserAndAddressOnly) {
  Config c = baseConfig();
  c.rateBurst = 3;
  // Refilling takes 1000 s per attempt, so the burst of 3 decides the outcome.
  c.ratePerSecond = 0.001;
  start(c);
  auto from = [&](const char* addr) {
    auto cli = client();
    cli->set_interface(addr);
    return cli;
  };
  auto signIn = [&](httplib::Client& cli, const std::string& password) {
    auto res = cli.Post("/v1/auth/login", json::Marshal(speech::Login{kUser, password}).value(), "application/json");
    // -1 stands for a failed connection and matches none of the expected statuses.
    return res ? res->status : -1;
  };
  // Someone on another address guesses until the limit answers...
  auto attacker = from("127.0.0.2");
  std::vector<int> guessed;
  for (int i = 0; i < 6; ++i) guessed.push_back(signIn(*attacker, "guess" + std::to_string(i)));
  EXPECT_EQ(guessed, (std::vector<int>{401, 401, 401, 429, 429, 429}));
  // ...while the owner signs in from theirs, more often than the burst,
  // because correct sign-ins are not charged.
  auto owner = from("127.0.0.1");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(signIn(*owner, kPassword), 200) << i;
  EXPECT_EQ(signIn(*owner, "typo"), 401) << "the owner's own failures count on their own";
  // Even the right password is refused here: an exhausted budget takes precedence over the
  // password.
  EXPECT_EQ(signIn(*attacker, kPassword), 429) << "the guessing address stays limited";
}

// Guessing from many addresses at one name, or from one address at many
// names, is answered 429 (before any hashing) once the limits are reached,
// while the owner keeps signing in from an address they used before.
TEST_F(Service, LimitsSignInsAcrossNamesAndAddressesAndTheOwnerStillSignsIn) {
  Config c = baseConfig();
  c.login.addrBurst = 5;
  c.login.addrPerSecond = 0.001;
  c.login.freeFailures = 3;
  c.login.firstBackoff = std::chrono::seconds(60);
  start(c);
  auto from = [&](const std::string& addr) {
    auto cli = client();
    cli->set_interface(addr);
    return cli;
  };
  auto signIn = [&](httplib::Client& cli, const std::string& user, const std::string& password,
                    std::string* retryAfter = nullptr) {
    auto res = cli.Post("/v1/auth/login", json::Marshal(speech::Login{user, password}).value(), "application/json");
    if (res && retryAfter) *retryAfter = res->get_header_value("Retry-After");
    return res ? res->status : -1;
  };
  auto owner = from("127.0.0.1");
  ASSERT_EQ(signIn(*owner, kUser, kPassword), 200);

  // One address, a new name each time: five are checked, the rest are not.
  auto sprayer = from("127.0.0.3");
  std::vector<int> sprayed;
  for (int i = 0; i < 12; ++i) sprayed.push_back(signIn(*sprayer, "name" + std::to_string(i), "pw"));
  EXPECT_EQ(sprayed, (std::vector<int>{401, 401, 401, 401, 401, 429, 429, 429, 429, 429, 429, 429}));

  // A new address for every guess at the owner's name: three free
  // failures, the fourth starts the back-off, then nothing is checked.
  std::vector<int> rotated;
  std::string retry;
  for (int i = 0; i < 12; ++i)
    rotated.push_back(signIn(*from("127.0.1." + std::to_string(i + 1)), kUser, "guess" + std::to_string(i), &retry));
  EXPECT_EQ(rotated, (std::vector<int>{401, 401, 401, 401, 429, 429, 429, 429, 429, 429, 429, 429}));
  EXPECT_GE(std::atoi(retry.c_str()), 50) << retry;
  // The right password from a guessing address is not checked either.
  EXPECT_EQ(signIn(*from("127.0.1.50"), kUser, kPassword), 429);
  // The owner, from the address they signed in from, is let through.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(signIn(*owner, kUser, kPassword), 200) << i;
}

// Guesses sent all at once from many addresses do not slip past the free
// failures while the first of them are still being checked.
TEST_F(Service, GuessesAtOnceFromManyAddressesStopAtTheFreeFailures) {
  Config c = baseConfig();
  c.login.freeFailures = 3;
  c.login.firstBackoff = std::chrono::seconds(60);
  c.login.maxHashes = 8;
  start(c);
  constexpr int kAtOnce = 24;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kAtOnce; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i, started] {
      auto cli = client();
      cli->set_interface("127.0.3." + std::to_string(i + 1));
      started.wait();
      auto res = cli->Post("/v1/auth/login", json::Marshal(speech::Login{kUser, "guess" + std::to_string(i)}).value(),
                           "application/json");
      return res ? res->status : -1;
    }));
  }
  go.set_value();
  int checked = 0, refused = 0;
  for (auto& a : answers) {
    const int status = a.get();
    checked += status == 401;
    refused += status == 429;
  }
  EXPECT_LE(checked, 4) << "three free failures and the one that starts the back-off";
  EXPECT_EQ(checked + refused, kAtOnce);
}

// Sign-ins at once beyond the hashing slots wait a little for one, and
// are refused (not queued for ever) when none frees up in time.
TEST_F(Service, ChecksAFewPasswordsAtOnceAndRefusesTheRest) {
  constexpr int kAtOnce = 12;
  auto burst = [&] {
    std::vector<std::future<int>> answers;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    for (int i = 0; i < kAtOnce; ++i) {
      answers.push_back(std::async(std::launch::async, [&, started] {
        auto cli = client();
        started.wait();
        auto res =
            cli->Post("/v1/auth/login", json::Marshal(speech::Login{kUser, kPassword}).value(), "application/json");
        if (res && res->status == 429) {
          EXPECT_EQ(res->get_header_value("Retry-After"), "1");
        }
        return res ? res->status : -1;
      }));
    }
    go.set_value();
    std::pair<int, int> okRefused;
    for (auto& a : answers) {
      const int status = a.get();
      okRefused.first += status == 200;
      okRefused.second += status == 429;
    }
    return okRefused;
  };
  Config c = baseConfig();
  c.login.maxHashes = 1;
  c.login.hashWait = std::chrono::milliseconds(0);
  start(c);
  auto [ok, refused] = burst();
  EXPECT_GE(ok, 1);
  EXPECT_GE(refused, 1);
  EXPECT_EQ(ok + refused, kAtOnce);
  EXPECT_FALSE(login().empty()) << "a sign-in alone is checked";
  // With time to wait for the one slot, all of them sign in.
  server->Stop();
  c.login.hashWait = std::chrono::seconds(30);
  start(c);
  EXPECT_EQ(burst(), std::make_pair(kAtOnce, 0));
}

// IPv6 clients are counted by their /64 network; IPv4-mapped ones by the
// IPv4 address.
TEST(LoginGuardKeys, CountAddressesByTheirNetwork) {
  const struct {
    std::string addr, key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginGuard::AddressKey(c.addr), c.key) << c.addr;
}

TEST_F(Service, RefusesImpossibleUserNamesBeforeTheyTakeMemory) {
  start();
  auto cli = client();
  // Names far beyond any valid one, each distinct, each just under the
  // body limit of a sign-in.
  const long before = residentKiB();
  for (int i = 0; i < 10000; ++i) {
    // The leading number makes each name distinct. Kept in a table, 10000 of them would take about
    // 600 MB, far more than the 64 MiB allowed below.
    std::string name = std::to_string(i) + std::string(60000, 'n');
    auto res = cli->Post("/v1/auth/login", json::Marshal(speech::Login{name, "pw"}).value(), "application/json");
    ASSERT_TRUE(res) << i;
    // The answer stays that of a wrong password, so the rule for names is not revealed.
    ASSERT_EQ(res->status, 401) << i;
  }
  const long grownMiB = (residentKiB() - before) / 1024;
  EXPECT_LT(grownMiB, 64) << "the names were kept";
  // Empty, with a leading space, with a control character, and 129 characters long.
  for (std::string bad : {std::string(""), std::string(" alice"), std::string("al\tice"), std::string(129, 'a')})
    expectError(post("/v1/auth/login", json::Marshal(speech::Login{bad, kPassword}).value()), 401,
                "Invalid username or password");
  EXPECT_FALSE(login().empty());
}

TEST_F(Service, ReportsTimeoutsStorageFailuresAndUnknownRoutes) {
  Config c = baseConfig();
  // The audio below is valid and lasts 10 s, so work on it begins but cannot finish within a
  // millisecond.
  c.jobTimeout = std::chrono::milliseconds(1);
  start(c);
  const std::string token = login();
  const std::string wav = riff(chunk("fmt ", fmtPayload()) + chunk("data", std::string(320000, '\x40')));
  expectError(transcribeBytes(wav, token), 504, "Processing timed out");

  expectError(post("/v1/nothing", "{}", token), 404, "Unknown API route");
  // A known path with the wrong method counts as an unknown route, and so does a path without its
  // version prefix.
  expectError(client()->Get("/v1/auth/login"), 404, "Unknown API route");
  expectError(post("/auth/login", json::Marshal(speech::Login{kUser, kPassword}).value()), 404, "Unknown API route");

  server->Stop();
  c = baseConfig();
  // The folder does not exist. The server still starts and signs users in, because the users file
  // lies elsewhere; the failure appears when audio has to be stored.
  c.tmpDir = dir.file("vanished");
  start(c);
  expectError(transcribeBytes(wav, login()), 503, "Temporary storage unavailable");
}

// Connections that drip a request line hold no thread: sign-in is answered
// while more of them are open than the service has workers, and a header
// block over the cap is refused with the service's own answer.
TEST_F(Service, SignsInWhileSlowClientsHangAndRefusesOversizedHeaders) {
  start();
  auto open = [&] { return connectRaw(); };
  std::vector<int> drippers;
  for (int i = 0; i < 200; ++i) {
    drippers.push_back(open());
    EXPECT_EQ(::send(drippers.back(), "POST /v1/auth/lo", 16, MSG_NOSIGNAL), 16);
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(login().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  for (int fd : drippers) ::close(fd);

  int fd = open();
  std::string head = "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(70 * 1024, 'p');
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 431") << got;
  EXPECT_NE(got.find("\"code\":\"payload_too_large\""), std::string::npos) << got;
}

// A body whose framing the server cannot read is never read as the next
// request: 400 and the connection closed.
TEST_F(Service, RefusesUnreadableTransferCodingsAndRequestsWithoutHost) {
  start();
  const std::string smuggled = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked = "2\r\n{}\r\n0\r\n\r\n";
  struct Case {
    const char* what;
    std::string head, body;
  };
  const Case cases[] = {
      {"identity", "Host: 127.0.0.1\r\nTransfer-Encoding: identity\r\n", smuggled},
      {"gzip", "Host: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n", smuggled},
      {"xchunked", "Host: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n", smuggled},
      {"gzip, chunked", "Host: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n", chunked},
      {"no Host", "Content-Length: 2\r\n", "{}"},
  };
  for (auto& c : cases) {
    const int fd = connectRaw();
    ASSERT_GE(fd, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "POST /v1/auth/login HTTP/1.1\r\n" + c.head + "\r\n" + c.body;
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(n, 0) << c.what << ": the connection was kept open";
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 400") << c.what << ": " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.what;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.what << ": a second answer: " << got;
  }
}

TEST_F(Service, ServesHttpsWithAConfiguredCertificateAndRefusesPlainHttpOffLoopback) {
  // A test CA and a server certificate for 127.0.0.1 signed by it.
  const std::string ca = dir.file("ca.pem"), caKey = dir.file("ca.key"), key = dir.file("server.key"),
                    csr = dir.file("server.csr"), cert = dir.file("server.pem"), ext = dir.file("ext.cnf");
  runOrFail({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca, "-days", "1",
             "-subj", "/CN=Tavrel Test CA"});
  runOrFail({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"});
  // A client that connects to an IP address checks it against this extension of the certificate,
  // so the address is listed there.
  speech::testing::writeFile(ext, "subjectAltName=IP:127.0.0.1\n");
  runOrFail({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out", cert,
             "-days", "1", "-extfile", ext});

  Config c = baseConfig();
  c.certFile = cert;
  c.keyFile = key;
  start(c);
  httplib::SSLClient tls("127.0.0.1", server->Port());
  // The test CA signed the server's certificate, so verification can succeed without relying on
  // the system's store.
  tls.set_ca_cert_path(ca.c_str());
  tls.enable_server_certificate_verification(true);
  auto res = tls.Post("/v1/auth/login", json::Marshal(speech::Login{kUser, kPassword}).value(), "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200) << res->body;
  auto plain = post("/v1/auth/login", json::Marshal(speech::Login{kUser, kPassword}).value());
  // Either a transport error or a refusal will do, as long as the sign-in does not succeed.
  EXPECT_TRUE(!plain || plain->status != 200) << "plain HTTP must not reach an HTTPS server";

  Config open = baseConfig();
  open.host = "0.0.0.0";
  // Without a certificate a server that listens beyond loopback is refused when it is created,
  // before any port is opened.
  auto refused = Server::Create(open);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("loopback"), std::string::npos) << refused.error().message();
  Config half = baseConfig();
  // A certificate without its key is refused, and so is a file that holds no certificate.
  half.certFile = cert;
  EXPECT_FALSE(Server::Create(half));
  Config badCert = baseConfig();
  badCert.certFile = ext;
  badCert.keyFile = key;
  EXPECT_FALSE(Server::Create(badCert));

  // The whole 127 range counts, as does IPv6 loopback with or without brackets.
  for (const char* host : {"127.0.0.1", "127.9.9.9", "::1", "[::1]", "localhost"}) EXPECT_TRUE(IsLoopbackHost(host)) << host;
  // The near misses matter here: the wildcard addresses, a name that merely begins with
  // "localhost", and the first address after the 127 range's neighbourhood, 128.0.0.1.
  for (const char* host : {"0.0.0.0", "10.0.0.1", "::", "example.org", "localhost.example.org", "128.0.0.1"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

}  // namespace
}  // namespace tavrel::service::testing
