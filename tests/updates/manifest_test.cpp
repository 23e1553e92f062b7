// The manifest reader against a real local HTTPS update server.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace tavrel::updates {
namespace {

using namespace testing;

// Each test scripts the server's answer, runs a ManifestReader against it and compares the release
// or the error text that comes back. Check has three outcomes to tell apart: an error, success
// without a release, and success with one. The client is given the test CA as its trust file, so
// the server-backed tests go through real TLS verification. Certificates are shared by the suite,
// while each test gets a fresh server, so manifests, files and counters do not carry over.
class ManifestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = &testsupport::SharedTestCerts(); }
  void SetUp() override { server_ = std::make_unique<UpdateServer>(*certs_); }
  // An empty url stands for this test's own server. The channel is fixed to "stable", which the
  // channel cases below rely on.
  ManifestReader reader(std::string url = "") const {
    http::Options o;
    o.caFile = certs_->caFile;
    return ManifestReader(url.empty() ? server_->manifestURL() : url, "stable", http::Client(o));
  }
  // The running version is 1.3.0, so 1.4.0 counts as an update and 1.2.9 does not.
  const CheckRequest req{"1.3.0", "linux", "amd64"};
  static const testsupport::TestCerts* certs_;
  std::unique_ptr<UpdateServer> server_;
};
const testsupport::TestCerts* ManifestTest::certs_ = nullptr;

// The manifest spells its values loosely and the release must come back normalised: "v1.4.0" as
// 1.4.0, "x86_64" as amd64, "SHA256" as sha256, and the digest with its padding restored.
TEST_F(ManifestTest, NewerManifestBecomesARelease) {
  const std::string body = "#!/bin/sh\necho new\n";
  // A relative URL with a query: it must resolve against the manifest's own address, and the query
  // must survive in the artifact URL but stay out of the filename.
  auto art = artifactEntry("files/tavrel-1.4.0.tar.gz?sig=1", body);
  set(art, "platform", json::Value("LINUX"));
  set(art, "arch", json::Value("x86_64"));
  std::string unpadded = digestB64(body);
  while (unpadded.back() == '=') unpadded.pop_back();
  set(art, "digest", json::Value(unpadded));
  set(art, "digestAlgo", json::Value("SHA256"));
  // Listed ahead of the matching entry below, so a reader that simply took the first artifact
  // would fail.
  auto other = artifactEntry("files/win.exe", "x");
  set(other, "platform", json::Value("windows"));
  json::Object top = {{"channel", json::Value("Stable")},
                      {"name", json::Value("Tavrel 1.4")},
                      {"notes", json::Value("Faster.")},
                      {"publishedAt", json::Value("2026-12-01T10:00:00Z")},
                      {"metadata", json::Value(json::Object{{"build", json::Value(42)}})}};
  // Written out by hand because makeManifest takes a single artifact.
  json::Object m = {{"schemaVersion", json::Value(1)}, {"version", json::Value("v1.4.0")}};
  for (auto& kv : top) m.push_back(kv);
  m.push_back({"artifacts", json::Value(json::Array{json::Value(other), json::Value(art)})});
  json::Writer w;
  w.value(json::Value(m));
  server_->setManifest(std::move(w).finish().value());

  auto rel = reader().Check(Context::Background(), req);
  ASSERT_TRUE(rel) << rel.error().message();
  ASSERT_TRUE(rel->has_value());
  // The first star opens the Result and the second the optional; the two assertions above make
  // both valid.
  const UpdateRelease& r = **rel;
  EXPECT_EQ(r.version, "1.4.0");
  // The channel is matched without regard to case, yet returned as the manifest wrote it.
  EXPECT_EQ(r.channel, "Stable");
  EXPECT_EQ(r.name, "Tavrel 1.4");
  EXPECT_EQ(r.notes, "Faster.");
  EXPECT_EQ(r.publishedAt, "2026-12-01T10:00:00Z");
  EXPECT_EQ(r.artifact.filename, "tavrel-1.4.0.tar.gz");
  // Only the last suffix counts, so "tar.gz" gives "gz".
  EXPECT_EQ(r.artifact.filetype, "gz");
  EXPECT_EQ(r.artifact.size, static_cast<int64_t>(body.size()));
  EXPECT_EQ(r.artifact.platform, "linux");  // the request's spelling
  EXPECT_EQ(r.artifact.arch, "amd64");
  EXPECT_EQ(r.artifactURL(), server_->url("/update/files/tavrel-1.4.0.tar.gz?sig=1"));
  EXPECT_EQ(r.metadata.at("build"), json::Value(42));
  ASSERT_TRUE(r.verification);
  EXPECT_EQ(r.verification->digestAlgo, "sha256");
  EXPECT_EQ(r.verification->digest, digestB64(body));
  EXPECT_EQ(server_->lastQuery(), "arch=amd64;channel=stable;platform=linux;version=1.3.0;");
  EXPECT_EQ(server_->lastAccept(), "application/json");

  // The download streams the artifact with progress.
  server_->setFile("/update/files/tavrel-1.4.0.tar.gz", body);
  std::string got;
  // Each progress call overwrites these, so after the download they hold the final report, where
  // written must equal total.
  int64_t lastWritten = 0, lastTotal = 0;
  auto d = reader().Download(
      Context::Background(), r,
      [&](std::string_view b) -> Result<void> {
        got += b;
        return Ok();
      },
      [&](int64_t wr, int64_t total) {
        lastWritten = wr;
        lastTotal = total;
      });
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(got, body);
  EXPECT_EQ(lastWritten, static_cast<int64_t>(body.size()));
  EXPECT_EQ(lastTotal, static_cast<int64_t>(body.size()));
}

// Having nothing to install is a success with an empty optional, not an error. The artifact fits
// linux/amd64 throughout, so in the manifest cases only the channel or the version can be the
// reason.
TEST_F(ManifestTest, NoUpdateCases) {
  const auto art = artifactEntry("files/t", "x");
  struct C {
    const char* what;
    std::string manifest;
    int status;
  };
  const std::vector<C> cases = {
      {"404", "", 404},
      {"204", "", 204},
      {"another channel", makeManifest("1.4.0", art, {{"channel", json::Value("beta")}}), 200},
      {"same version", makeManifest("1.3.0", art), 200},
      {"same version with v", makeManifest("v1.3.0", art), 200},
      {"older", makeManifest("1.2.9", art), 200},
  };
  for (const auto& c : cases) {
    server_->setManifest(c.manifest, c.status);
    auto r = reader().Check(Context::Background(), req);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_FALSE(r->has_value()) << c.what;
  }
}

TEST_F(ManifestTest, ErrorsCarryTheirMessages) {
  // Each variant copies this valid entry and spoils one thing, so the message can be traced to a
  // single cause.
  auto art = artifactEntry("files/t", "x");
  auto noURL = art;
  eraseKey(noURL, "url");
  auto ftp = art;
  set(ftp, "url", json::Value("ftp://127.0.0.1/update/t"));
  auto badDigest = art;
  set(badDigest, "digest", json::Value("not base64!"));
  // The algorithm is named here so that the bad base64 is the only fault.
  auto badSig = art;
  set(badSig, "signature", json::Value("%%%"));
  set(badSig, "signatureAlgo", json::Value("ed25519"));
  // "AAAA" is valid base64, which leaves the missing algorithm as the only complaint.
  auto sigNoAlgo = art;
  set(sigNoAlgo, "signature", json::Value("AAAA"));
  auto windows = art;
  set(windows, "platform", json::Value("windows"));
  auto arm = art;
  set(arm, "arch", json::Value("arm64"));
  struct C {
    std::string manifest;
    int status;
    std::string want;
  };
  // {"version": 5} is well-formed JSON, but a number where text is expected still counts as a
  // decode failure.
  const std::vector<C> cases = {
      {"oops", 500, "endpoint: manifest request failed: HTTP 500"},
      {"{not json", 200, "endpoint: decode manifest: "},
      {R"({"version": 5})", 200, "endpoint: decode manifest: "},
      {makeManifest("1.4.0", art, {{"schemaVersion", json::Value(2)}}), 200,
       "endpoint: manifest schemaVersion 2 is newer than supported version 1"},
      {R"({"schemaVersion": 1, "artifacts": []})", 200, "endpoint: manifest missing version"},
      {makeManifest("1.4.0", windows), 200, "endpoint: manifest 1.4.0 has no artifact for linux/amd64"},
      {makeManifest("1.4.0", arm), 200, "endpoint: manifest 1.4.0 has no artifact for linux/amd64"},
      {makeManifest("1.4.0", noURL), 200, "endpoint: artifact for linux/amd64 has no url"},
      {makeManifest("1.4.0", ftp), 200, "endpoint: artifact url: unsupported scheme \"ftp\""},
      {makeManifest("1.4.0", badDigest), 200,
       "endpoint: manifest 1.4.0, artifact for linux/amd64: artifact digest is not valid base64"},
      {makeManifest("1.4.0", badSig), 200,
       "endpoint: manifest 1.4.0, artifact for linux/amd64: artifact signature is not valid base64"},
      {makeManifest("1.4.0", sigNoAlgo), 200,
       "endpoint: manifest 1.4.0, artifact for linux/amd64: artifact has a signature but no signatureAlgo"},
  };
  for (const auto& c : cases) {
    server_->setManifest(c.manifest, c.status);
    auto r = reader().Check(Context::Background(), req);
    ASSERT_FALSE(r) << c.manifest;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message() << "\nwanted: " << c.want;
    // An expected text ending in ": " is followed by detail from the decoder, so only its start is
    // compared; the others must match in full.
    if (!c.want.ends_with(": ")) {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }

  // A manifest past 8 MiB is read only that far and so cannot decode.
  server_->setManifest(makeManifest("1.4.0", art, {{"notes", json::Value(std::string(8 * 1024 * 1024, 'n'))}}));
  // The notes alone fill the 8388608 bytes, so the closing quote and brackets fall past the limit.
  auto huge = reader().Check(Context::Background(), req);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message().starts_with("endpoint: decode manifest: ")) << huge.error().message();

  // A peer that is not there is a fetch failure; so is an untrusted one.
  auto down = reader("https://127.0.0.1:1/update/manifest.json").Check(Context::Background(), req);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("endpoint: fetch manifest: ")) << down.error().message();
  // This client is not given the test CA, so it cannot verify the server's certificate, and the
  // failure must be recognisable as a transport error.
  ManifestReader untrusted(server_->manifestURL(), "stable", http::Client());
  auto u = untrusted.Check(Context::Background(), req);
  ASSERT_FALSE(u);
  EXPECT_TRUE(errors::Is(u.error(), http::ErrTransport));

  // Downloads: a missing artifact URL, and an error status.
  UpdateRelease rel;
  // Accepts every chunk, so any failure below comes from Download itself. The same release gains
  // one piece per step, and each step reaches the next check.
  auto noop = [](std::string_view) -> Result<void> { return Ok(); };
  EXPECT_EQ(reader().Download(Context::Background(), rel, noop, nullptr).error().message(),
            "endpoint: release missing metadata");
  rel.metadata["other"] = json::Value(1);
  EXPECT_EQ(reader().Download(Context::Background(), rel, noop, nullptr).error().message(),
            "endpoint: release metadata missing artifact URL");
  // No file was set under this path, so the server answers 404.
  rel.metadata[std::string(kArtifactURLKey)] = json::Value(server_->url("/update/files/absent"));
  EXPECT_EQ(reader().Download(Context::Background(), rel, noop, nullptr).error().message(),
            "endpoint: download: HTTP 404");
}

TEST_F(ManifestTest, PlaceholdersAndQueryMerge) {
  // RequestURL only builds text, so the host is never contacted. Values placed in the path are not
  // repeated in the query: platform and arch fill placeholders, leaving channel and version to be
  // merged with x and a. The result is sorted by key, and the space in "1.3.0 rc" becomes a plus.
  ManifestReader r("https://h:1/update/{{platform}}/{{arch}}/manifest.json?x=a+b&a=1", "stable", http::Client());
  EXPECT_EQ(r.RequestURL({"1.3.0 rc", "linux", "amd64"}).value(),
            "https://h:1/update/linux/amd64/manifest.json?a=1&channel=stable&version=1.3.0+rc&x=a+b");
  // With all four values in the path nothing is left to add, so there is no question mark either.
  ManifestReader all("https://h:1/update/{{version}}-{{channel}}-{{platform}}-{{arch}}.json", "stable", http::Client());
  EXPECT_EQ(all.RequestURL({"1.3.0", "linux", "amd64"}).value(), "https://h:1/update/1.3.0-stable-linux-amd64.json");
  // An empty channel is left out rather than sent as "channel=".
  ManifestReader noChannel("https://h:1/update/m.json", "", http::Client());
  EXPECT_EQ(noChannel.RequestURL({"1.3.0", "linux", "amd64"}).value(),
            "https://h:1/update/m.json?arch=amd64&platform=linux&version=1.3.0");
}

}  // namespace
}  // namespace tavrel::updates
