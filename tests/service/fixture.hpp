// Shared pieces of the service suites: speech made with espeak-ng, a users
// file, a server running in this process on 127.0.0.1 and a client for it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "service/auth.hpp"
#include "service/server.hpp"
#include "speech/helpers.hpp"
#include "speech/wav.hpp"
#include "speech/wire.hpp"

namespace tavrel::service::testing {

using speech::testing::TempDir;

inline void runOrFail(const std::vector<std::string>& args) {
  std::string out;
  auto ex = process::RunCollect(Context::Background(), {args, ""}, &out);
  ASSERT_TRUE(ex.ok()) << args[0] << ": " << ex.stderrTail;
}

// English speech of `text` as a 16 kHz mono PCM16 WAV file; the same bytes
// on every run (sox seeds its dither with a fixed number under -R).
inline std::string speechWav(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string raw = dir.file(name + ".raw.wav"), out = dir.file(name);
  runOrFail({"espeak-ng", "-v", "en-us", "-s", "150", "-w", raw, text});
  runOrFail({"sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", out});
  return out;
}

// Lower-case words without punctuation.
inline std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

// The share of the words of `expected` (counted with repeats) found in `got`.
inline double wordRecall(const std::string& expected, const std::string& got) {
  std::map<std::string, int> have;
  for (auto& w : wordsOf(got)) ++have[w];
  auto want = wordsOf(expected);
  int hit = 0;
  for (auto& w : want)
    if (have[w] > 0) {
      --have[w];
      ++hit;
    }
  return want.empty() ? 0 : double(hit) / double(want.size());
}

inline const std::string kUser = "alice";
inline const std::string kPassword = "correct horse battery staple";

// A server on a free loopback port with one user, torn down with the test.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {}

  Config baseConfig() {
    Config c;
    c.host = "127.0.0.1";
    c.port = 0;
    c.usersFile = dir.file("users.json");
    c.tmpDir = dir.path();
    return c;
  }

  void start(Config c) {
    if (!std::filesystem::exists(c.usersFile)) {
      auto ok = AddUser(c.usersFile, kUser, kPassword, false);
      ASSERT_TRUE(ok) << ok.error().message();
    }
    auto s = Server::Create(std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    auto ok = server->Start();
    ASSERT_TRUE(ok) << ok.error().message();
  }
  void start() { start(baseConfig()); }

  void TearDown() override {
    if (server) server->Stop();
  }

  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server->Port());
    c->set_read_timeout(300, 0);
    c->set_write_timeout(60, 0);
    return c;
  }

  static httplib::Headers auth(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  httplib::Result post(const std::string& path, const std::string& body, const std::string& token = "") {
    return client()->Post(path.c_str(), token.empty() ? httplib::Headers{} : auth(token), body, "application/json");
  }

  std::string login(const std::string& user = kUser, const std::string& password = kPassword) {
    auto body = json::Marshal(speech::Login{user, password}).value();
    auto res = post("/v1/auth/login", body);
    if (!res || res->status != 200) {
      ADD_FAILURE() << "login failed: " << (res ? res->body : httplib::to_string(res.error()));
      return "";
    }
    auto s = json::Unmarshal<speech::Session>(res->body);
    if (!s) ADD_FAILURE() << "bad session: " << res->body;
    return s ? s->Token : "";
  }

  // Sends the WAV file at `wavPath` as the transcription body: streamed in
  // chunks as the client does, or with a declared length.
  httplib::Result transcribeFile(const std::string& wavPath, const std::string& token, bool chunked = true) {
    std::ifstream in(wavPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return transcribeBytes(ss.str(), token, chunked);
  }

  httplib::Result transcribeBytes(const std::string& bytes, const std::string& token, bool chunked = true) {
    auto body = std::make_shared<std::string>("{\"audioBase64\":\"" + Base64Encode(bytes) + "\"}");
    // (The library's client shares a buffer between chunked uploads, so
    // concurrent uploads in one test use one of each kind.)
    if (!chunked) return client()->Post("/v1/stt/transcribe", auth(token), *body, "application/json");
    return client()->Post(
        "/v1/stt/transcribe", auth(token),
        [body](size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          size_t n = std::min<size_t>(64 * 1024, body->size() - offset);
          return sink.write(body->data() + offset, n);
        },
        "application/json");
  }

  // Expects an error answer with this status and message.
  static void expectError(const httplib::Result& res, int status, const std::string& message) {
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, status) << res->body;
    auto e = json::Unmarshal<speech::APIError>(res->body);
    ASSERT_TRUE(e) << res->body;
    EXPECT_EQ(e->Detail.Message, message) << res->body;
    EXPECT_FALSE(e->Detail.Code.empty());
    EXPECT_FALSE(e->RequestID.empty());
  }

  TempDir dir;
  std::unique_ptr<Server> server;
};

}  // namespace tavrel::service::testing
