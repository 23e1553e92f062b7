// Transcription and script fixing against the local peer; the contract
// suite at the end can run against another service (see peer.hpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.hpp"
#include "speech/helpers.hpp"
#include "speech/peer.hpp"

namespace tavrel::speech {
namespace {

using namespace testing;

class TranscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<FakeService>(peerCerts());
    client_ = newClient({peer_->origin(), peerCA()}, std::make_shared<MemoryCredentials>());
    ASSERT_TRUE(client_);
    ASSERT_TRUE(client_->sessions().Login(Context::Background(), "ann", "pw"));
  }
  void TearDown() override { client_.reset(); }
  Context bg() { return Context::Background(); }

  TempDir dir_;
  std::unique_ptr<FakeService> peer_;
  std::shared_ptr<Client> client_;
};

TEST_F(TranscribeTest, UploadsTheWholeFileAndRetriesFromTheFirstByte) {
  // A name no shell or format string may touch; Windows allows neither
  // quotes nor line breaks in one, but "%", "&" and "^" are its own.
#ifdef _WIN32
  const std::string path = dir_.file("-audio %s 'q' & ^ %PATH% ø.wav");
#else
  const std::string path = dir_.file("-audio %s \"q\" '\n.wav");
#endif
  std::string bytes = wav(32'000 * 3 + 2);
  for (size_t i = 44; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  writeFile(path, bytes);

  auto script = client_->Transcribe(bg(), path);
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_EQ(script->Segments.size(), 2u);
  EXPECT_EQ(script->Segments[1].Text, "world");

  peer_->revokeAll();  // the next upload is refused once, then sent again
  // The caller learns each time the audio is with the service: before its
  // answer, once per upload sent.
  std::vector<size_t> uploadsSeen;
  ASSERT_TRUE(client_->Transcribe(bg(), path, [&] { uploadsSeen.push_back(peer_->uploads().size()); }));
  EXPECT_EQ(uploadsSeen.size(), 2u);
  const auto ups = peer_->uploads();
  ASSERT_EQ(ups.size(), 3u);
  for (const auto& up : ups) {
    EXPECT_TRUE(up.wellFormed);
    EXPECT_EQ(up.sha256, Sha256Hex(bytes));
    EXPECT_EQ(up.bytes, bytes.size());
  }
  EXPECT_EQ(ups[1].authorization, "Bearer tok-1");
  EXPECT_EQ(ups[2].authorization, "Bearer tok-2");
}

TEST_F(TranscribeTest, LocalChecksComeFirst) {
  const std::string hour = dir_.file("hour.wav");
  writeSparseWav(hour, 115'200'002);
  EXPECT_EQ(client_->Transcribe(bg(), hour).error().message(), "Audio exceeds 60-minute service limit");

  // Under an hour of samples, but a file over 116 MiB (a large extra chunk).
  const std::string big = dir_.file("big.wav");
  const uint32_t pad = 121'634'816;
  const std::string head = riff(chunk("fmt ", fmtPayload()) + chunk("data", std::string(64, 0)), 4 + 24 + 72 + 8 + pad);
  writeFile(big, head + "LIST" + le32(pad));
  std::error_code ec;
  std::filesystem::resize_file(big, head.size() + 8 + pad, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(client_->Transcribe(bg(), big).error().message(), "Audio exceeds service size limit");

  writeFile(dir_.file("bad.wav"), riff(chunk("fmt ", fmtPayload(1, 2)) + chunk("data", "abcd")));
  EXPECT_EQ(client_->Transcribe(bg(), dir_.file("bad.wav")).error().message(),
            "stt chunk: expected 16 kHz mono PCM16; use ffmpeg.ExtractAudio");
  EXPECT_EQ(peer_->requests("/v1/stt/transcribe"), 0);
}

TEST_F(TranscribeTest, AnswersAreChecked) {
  writeFile(dir_.file("a.wav"), wav(64));
  // No cues is the transcript of silence, not a malformed answer.
  peer_->setTranscript(model::Script{});
  auto silent = client_->Transcribe(bg(), dir_.file("a.wav"));
  ASSERT_TRUE(silent) << silent.error().message();
  EXPECT_TRUE(silent->Segments.empty());
  // The second cue is moved to 0-10 ms, so the cues are no longer in time order. The answer is
  // well-formed JSON and has to be refused by the check on its content.
  model::Script backwards = script(2);
  backwards.Segments[1].StartMs = 0;
  backwards.Segments[1].EndMs = 10;
  peer_->setTranscript(backwards);
  EXPECT_EQ(client_->Transcribe(bg(), dir_.file("a.wav")).error().message(), "invalid script timing or text");
}

TEST_F(TranscribeTest, FixScriptTargets) {
  // Targets are compared case-sensitively: "EN" is refused although it differs from a language
  // code only in case. The next check shows that the rejected text is quoted and escaped in the
  // message, so a quote or newline in it cannot distort the line.
  EXPECT_EQ(client_->FixScript(bg(), script(2), "EN").error().message(), "unsupported translation target \"EN\"");
  EXPECT_EQ(client_->FixScript(bg(), script(2), "x\"y\n").error().message(),
            "unsupported translation target \"x\\\"y\\n\"");
  EXPECT_EQ(peer_->requests("/v1/llm/fix-script"), 0);

  auto cleaned = client_->FixScript(bg(), script(2), "");
  ASSERT_TRUE(cleaned) << cleaned.error().message();
  EXPECT_EQ(cleaned->Segments[0].Text, "cue 1.");  // reworded, same identities and times
  EXPECT_TRUE(cleaned->Cleaned);
  auto translated = client_->FixScript(bg(), script(2), "de");
  ASSERT_TRUE(translated);
  EXPECT_EQ(translated->Language, "de");

  // A text of blanks counts as no text, and the script is refused before it is sent.
  model::Script invalid = script(1);
  invalid.Segments[0].Text = " ";
  EXPECT_EQ(client_->FixScript(bg(), invalid, "").error().message(), "invalid script timing or text");

  // Three texts of 1,400,000 characters make 4,200,000 in total. The request count below stays at
  // 2, for the cleaning and the translation, so neither the blank nor the huge script reached the
  // peer.
  model::Script huge = script(3);
  for (auto& s : huge.Segments) s.Text = std::string(1'400'000, 'a');
  EXPECT_EQ(client_->FixScript(bg(), huge, "").error().message(), "Script exceeds service size limit");
  EXPECT_EQ(peer_->requests("/v1/llm/fix-script"), 2);
}

// The peer echoes the requested script after one alteration per case, so each error can be traced
// to that alteration. Cleaning may reword text but must keep the number of cues, their identifiers
// and their times.
TEST_F(TranscribeTest, FixScriptRefusesChangedStructure) {
  struct Case {
    const char* name;
    std::string target;
    std::function<void(model::Script&)> change;
    const char* err;
  };
  const Case cases[] = {
      {"merged segments", "", [](model::Script& s) {
         s.Segments[0].EndMs = s.Segments[1].EndMs;
         s.Segments.pop_back();
       }, "Cleanup changed segment count"},
      {"changed time", "", [](model::Script& s) { s.Segments[1].EndMs += 1; },
       "Cleanup changed segment identity or timing"},
      {"changed identifier", "", [](model::Script& s) { s.Segments[0].ID = "other"; },
       "Cleanup changed segment identity or timing"},
      {"warning for another language", "de", [](model::Script& s) {
         // The language is set to "unknown" so that the warning's own language is the only thing
         // wrong; a warned script that names its target is a separate case below.
         s.Language = "unknown";
         s.Warnings = {warning("fr")};
       }, "Cleanup returned a warning for another target language"},
      {"warning when only cleaning", "", [](model::Script& s) {
         s.Language = "unknown";
         s.Warnings = {warning("de")};
       }, "Cleanup returned a warning for another target language"},
      {"warned script claiming a language", "de", [](model::Script& s) {
         s.Language = "de";
         s.Warnings = {warning("de")};
       }, "warned script must not claim a target language"},
  };
  for (const auto& c : cases) {
    // The lambda refers to the current case by reference. That holds because FixScript waits for
    // the answer within the same pass, and the fixer is replaced on the next pass or after the
    // loop.
    peer_->setFixer([&](const ScriptRequest& rq) {
      model::Script s = rq.Script;
      c.change(s);
      return s;
    });
    auto r = client_->FixScript(bg(), script(3), c.target);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
  // The accepted counterpart of the cases above: the structure is unchanged, the warning names the
  // requested language and the script claims none.
  peer_->setFixer([](const ScriptRequest& rq) {
    model::Script s = rq.Script;
    s.Language = "unknown";
    s.Warnings = {warning("de", 1, 3)};
    return s;
  });
  auto ok = client_->FixScript(bg(), script(3), "de");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Warnings.size(), 1u);
}

// The contract every service must keep; runs against TAVREL_SPEECH_PEER
// when it is set, else against the local peer.
TEST(ServiceContract, SignInTranscribeFixSignOut) {
  std::unique_ptr<FakeService> local;
  PeerEndpoint peer;
  if (auto ext = externalPeer()) {
    peer = *ext;
  } else {
    local = std::make_unique<FakeService>(peerCerts());
    peer = {local->origin(), peerCA()};
  }
  auto client = newClient(peer, nullptr);
  ASSERT_TRUE(client);
  auto& sessions = client->sessions();
  EXPECT_EQ(sessions.Login(Context::Background(), peer.username, peer.password + "x").error().message(),
            "Invalid username or password");
  auto info = sessions.Login(Context::Background(), peer.username, peer.password);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Username, peer.username);
  EXPECT_GT(info->ExpiresAt, Time::Now());

  TempDir dir;
  writeFile(dir.file("a.wav"), wav(32'000));
  auto raw = client->Transcribe(Context::Background(), dir.file("a.wav"));
  ASSERT_TRUE(raw) << raw.error().message();
  // Audio without speech may be answered with no cues; fixing then takes a
  // script of the test's own.
  const model::Script toFix = raw->Segments.empty() ? script(2) : *raw;
  auto fixed = client->FixScript(Context::Background(), toFix, "");
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(fixed->Segments.size(), toFix.Segments.size());
  EXPECT_TRUE(sessions.Logout(Context::Background()));
  EXPECT_EQ(client->FixScript(Context::Background(), toFix, "").error().message(), "Login required");
}

}  // namespace
}  // namespace tavrel::speech
