// The page's precompressed forms: choosing one by Accept-Encoding, the
// forms embedded in this executable, and the build step that makes them
// (frontend/scripts/precompress.mjs, run here with the real node).
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "base/process.hpp"
#include "shell/assets.hpp"
#include "bridge/bridge.hpp"
#include "support/support.hpp"

namespace tavrel::shell {
namespace {

using namespace tavrel::bridge;

namespace stdfs = std::filesystem;

// Unpacks one gzip stream held in memory. A failure comes back as a marker string rather than an
// exception, so it shows up as a mismatch in the caller's comparison.
std::string gunzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper alone; a zlib or raw deflate
  // stream is then a data error.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<inflateInit2 failed>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // inflate returns Z_OK while it makes progress. A truncated stream still ends the loop, because
  // with no input left the next call gives Z_BUF_ERROR.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Leftover input counts as failure, so bytes after the end of the stream, even a second gzip
  // member, are not accepted.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<not one whole gzip stream>";
}

std::string unbrotli(std::string_view in) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  size_t availIn = in.size();
  auto nextIn = reinterpret_cast<const uint8_t*>(in.data());
  std::string out;
  uint8_t buf[16384];
  // This starting value lets the loop run once. The whole input is handed over at once, so a later
  // request for more input means a truncated stream; it ends the loop and gives the marker.
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t availOut = sizeof buf;
    uint8_t* nextOut = buf;
    rc = BrotliDecoderDecompressStream(s, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - availOut);
  }
  BrotliDecoderDestroyInstance(s);
  return rc == BROTLI_DECODER_RESULT_SUCCESS && availIn == 0 ? out : "<not one whole Brotli stream>";
}

// A file that cannot be opened reads as an empty string, so a missing file looks the same as an
// empty one.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeAll(const std::string& path, std::string_view bytes) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // node looks for them.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every file under `root` by its relative path.
std::map<std::string, std::string> tree(const std::string& root) {
  // The map sorts by the bytes of the path, and the list of names in the precompress test relies
  // on that order.
  std::map<std::string, std::string> out;
  for (auto& e : stdfs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[stdfs::relative(e.path(), root).string()] = readAll(e.path().string());
  return out;
}

void precompress(const std::string& dir) {
  std::string out;
  process::Exit ex = process::RunCollect(Context::Background(), {{"node", TAVREL_PRECOMPRESS_SCRIPT, dir}, ""}, &out);
  // A fatal failure here returns from this helper alone. The calling test carries on, and its own
  // checks then fail as well.
  ASSERT_TRUE(ex.ok()) << ex.stderrTail << out;
}

// Runs each header against an asset with both forms and one with gzip only. The bodies spell out
// which form they are, so a label that does not match its bytes is caught.
TEST(SelectEncoding, ByAcceptEncoding) {
  const Asset full{"/assets/index.js", "text/javascript; charset=utf-8", "PLAIN", "GZIP", "BROTLI"};
  const Asset gzipOnly{"/assets/index.css", "text/css; charset=utf-8", "PLAIN", "GZIP", ""};
  struct Case {
    std::string_view accept;
    std::string_view full;      // the encoding chosen for `full`
    std::string_view gzipOnly;  // and for `gzipOnly`
  };
  // Among equal weights br beats gzip and both beat identity. An identity that is not named does
  // not outrank a named coding, so even q=0.001 selects br. A repeated coding takes its lowest
  // weight: "gzip;q=0.2, gzip;q=0.9, br;q=0.5" leaves gzip at 0.2, so br wins at 0.5, while the
  // gzip-only asset still answers gzip.
  const Case cases[] = {
      {"", "", ""},  // no field: the plain bytes
      {"gzip, deflate, br, zstd", "br", "gzip"},  // Chromium
      {"gzip, deflate", "gzip", "gzip"},          // WebKitGTK
      {"deflate, zstd", "", ""},
      {"identity", "", ""},
      {"BR, GZip", "br", "gzip"},
      {"x-gzip", "gzip", "gzip"},
      {"*", "br", "gzip"},
      {"*;q=0", "", ""},  // nothing acceptable: the plain bytes all the same
      {"identity;q=0", "", ""},
      {"gzip;q=0, *", "br", ""},
      {"br;q=0, *;q=0.5", "gzip", "gzip"},
      {"br;q=0.5, gzip;q=0.8", "gzip", "gzip"},
      {"br;q=0.5, gzip;q=0.5", "br", "gzip"},
      {"br;q=0.001", "br", ""},
      {"identity;q=1, gzip;q=0.5", "", ""},
      {"identity;q=0.5, gzip;q=0.5", "gzip", "gzip"},
      {"*;q=0.3, gzip;q=0.5", "gzip", "gzip"},  // identity takes 0.3 from "*"
      {"br;q=0", "", ""},
      {"br;Q=1.000", "br", ""},
      {"br;q=0.", "", ""},  // "0." is a well-formed zero
      {"br;q=1.", "br", ""},
      {"  br \t;\t q=0.9 ,gzip;q=0.8 ", "br", "gzip"},
      {",, br ,", "br", ""},
      // Malformed elements are ignored, never taken as acceptance.
      {"br;q=1.5", "", ""},
      {"br;q=0.1234", "", ""},
      {"br;q=.5", "", ""},
      {"br;q=-1", "", ""},
      {"br;q=abc", "", ""},
      {"br;q = 0.5", "", ""},
      {"br;q=\"1\"", "", ""},
      {"br;level=5", "", ""},
      {"br;", "", ""},
      {"br;q=0.5;q=1", "", ""},
      {"br gzip", "", ""},
      {"brx, gzipx, xbr", "", ""},
      {"br;q=1.5, gzip", "gzip", "gzip"},
      // A refusal named twice stands.
      {"br, br;q=0", "", ""},
      {"br;q=0, br", "", ""},
      {"gzip;q=0.2, gzip;q=0.9, br;q=0.5", "br", "gzip"},
      {"gzip;q=0.9, gzip;q=0, br;q=0.5", "br", ""},
  };
  for (const Case& c : cases) {
    AssetBody got = SelectEncoding(full, c.accept);
    EXPECT_EQ(got.contentEncoding, c.full) << "[" << c.accept << "]";
    EXPECT_EQ(got.data, c.full == "br" ? "BROTLI" : c.full == "gzip" ? "GZIP" : "PLAIN") << "[" << c.accept << "]";
    // Vary is expected even when the plain bytes win, because another header would have had
    // another answer and a cache must know that.
    EXPECT_TRUE(got.vary);
    got = SelectEncoding(gzipOnly, c.accept);
    EXPECT_EQ(got.contentEncoding, c.gzipOnly) << "gzip only [" << c.accept << "]";
    EXPECT_EQ(got.data, c.gzipOnly == "gzip" ? "GZIP" : "PLAIN") << "gzip only [" << c.accept << "]";
    EXPECT_TRUE(got.vary);
  }
  // An asset without encoded forms always answers plain, without Vary.
  const Asset plainOnly{"/icon.png", "image/png", "PNG"};
  for (std::string_view accept : {"", "br", "gzip, deflate, br, zstd", "*"}) {
    AssetBody got = SelectEncoding(plainOnly, accept);
    EXPECT_EQ(got.data, "PNG");
    EXPECT_EQ(got.contentEncoding, "");
    EXPECT_FALSE(got.vary);
  }
}

TEST(EmbeddedAssets, EncodedFormsDecodeToThePlainBytes) {
  const auto& assets = EmbeddedAssets();
  std::map<std::string_view, const Asset*> byPath;
  for (auto& a : assets) byPath[a.path] = &a;
  for (auto& a : assets) {
    // An archive may be embedded in its own right. It is wrong only beside its plain file, as
    // "/a.js.gz" next to "/a.js", where it should be that asset's gzip form instead.
    for (std::string_view suffix : {".gz", ".br"}) {
      if (a.path.ends_with(suffix)) {
        EXPECT_FALSE(byPath.contains(a.path.substr(0, a.path.size() - suffix.size())))
            << a.path << " is listed beside its plain file";
      }
    }
    if (!a.gzip.empty()) {
      EXPECT_LT(a.gzip.size(), a.data.size()) << a.path;
      // Compared inside EXPECT_TRUE so that a failure does not print two whole files.
      EXPECT_TRUE(gunzip(a.gzip) == a.data) << a.path << ": the gzip form differs from the plain bytes";
    }
    if (!a.brotli.empty()) {
      EXPECT_LT(a.brotli.size(), a.data.size()) << a.path;
      EXPECT_TRUE(unbrotli(a.brotli) == a.data) << a.path << ": the Brotli form differs from the plain bytes";
    }
  }
  // The built page (rather than the placeholder) ships its bundle in both
  // forms.
  if (auto it = byPath.find("/assets/index.js"); it != byPath.end()) {
    EXPECT_FALSE(it->second->gzip.empty());
    EXPECT_FALSE(it->second->brotli.empty());
    EXPECT_EQ(SelectEncoding(*it->second, "gzip, deflate, br, zstd").contentEncoding, "br");
  }
}

TEST(Precompress, WritesSmallerFormsOnlyAndReproducibly) {
  testsupport::TempDir dir;
  std::string text;
  for (int i = 0; i < 400; ++i) text += "export const line" + std::to_string(i) + " = 'the same words again';\n";
  std::string noise(20000, '\0');
  // A fixed seed gives the same noise on each run, so whether it can be compressed does not vary.
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  writeAll(dir.file("assets/index.js"), text);
  writeAll(dir.file("assets/index.css"), text);
  writeAll(dir.file("Index.HTML"), text);
  writeAll(dir.file("noise.txt"), noise);      // text by name, but incompressible
  writeAll(dir.file("tiny.json"), "{}");       // a compressed form would be larger
  writeAll(dir.file("tiny.json.gz"), "stale");  // made by an older run: removed
  writeAll(dir.file("icon.png"), text);        // not a text type: left alone
  writeAll(dir.file("data.txt.gz"), text);     // a shipped archive: left alone

  precompress(dir.path());
  auto first = tree(dir.path());
  std::vector<std::string> names;
  for (auto& [name, _] : first) names.push_back(name);
  // "Index.HTML" comes first because capitals sort before small letters. Its forms also show that
  // the extension is matched without regard to case.
  EXPECT_EQ(names, (std::vector<std::string>{"Index.HTML", "Index.HTML.br", "Index.HTML.gz", "assets/index.css",
                                             "assets/index.css.br", "assets/index.css.gz", "assets/index.js",
                                             "assets/index.js.br", "assets/index.js.gz", "data.txt.gz", "icon.png",
                                             "noise.txt", "tiny.json"}));
  for (std::string name : {"Index.HTML", "assets/index.css", "assets/index.js"}) {
    // Indexing adds an empty entry for a missing name, which the decoding checks then report.
    const std::string& gz = first[name + ".gz"];
    EXPECT_EQ(gunzip(gz), text) << name;
    EXPECT_EQ(unbrotli(first[name + ".br"]), text) << name;
    // A gzip header has ten fixed bytes. The check stops the test before the lines below index
    // into something shorter.
    ASSERT_GE(gz.size(), 10u);
    // Bytes 4 to 7 hold the modification time, and zero means none. A real time would make two
    // builds of the same source differ.
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << name << ": the gzip header carries a time";
    // Byte 3 holds the flags, and bit 0x08 announces a stored file name.
    EXPECT_EQ(uint8_t(gz[3]) & 0x08, 0) << name << ": the gzip header carries a file name";
  }
  EXPECT_EQ(first["data.txt.gz"], text);

  // A second run over its own output changes nothing.
  precompress(dir.path());
  // The comparison covers names and contents, so a second run that compressed its own output, for
  // instance into "index.js.gz.br", would fail here.
  EXPECT_TRUE(tree(dir.path()) == first);
}

// Compresses the embedded script again and compares the result with the embedded forms byte for
// byte. It therefore depends on this node's compressors giving the same output as those used in
// the build.
TEST(Precompress, TheBuildsFormsAreReproducible) {
  const auto& assets = EmbeddedAssets();
  auto js = std::find_if(assets.begin(), assets.end(), [](const Asset& a) { return a.path == "/assets/index.js"; });
  if (js == assets.end() || js->gzip.empty()) GTEST_SKIP() << "the built page is not embedded";
  testsupport::TempDir dir;
  writeAll(dir.file("assets/index.js"), js->data);
  precompress(dir.path());
  EXPECT_TRUE(readAll(dir.file("assets/index.js.gz")) == js->gzip);
  EXPECT_TRUE(readAll(dir.file("assets/index.js.br")) == js->brotli);
}

TEST(EmbeddedAssets, HoldThePageAndTheIcon) {
  const auto& assets = EmbeddedAssets();
  auto index = std::find_if(assets.begin(), assets.end(), [](const bridge::Asset& a) { return a.path == "/index.html"; });
  ASSERT_NE(index, assets.end());
  EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  for (auto& a : assets) {
    EXPECT_TRUE(a.path.starts_with("/")) << a.path;
    EXPECT_FALSE(a.data.empty()) << a.path;
  }
  auto icon = EmbeddedIcon();
  ASSERT_GT(icon.size(), 33u);
  EXPECT_EQ(icon.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // IHDR: width, height, bit depth 8, colour type 6 (RGBA).
  auto be32 = [&](size_t o) {
    return (uint32_t(uint8_t(icon[o])) << 24) | (uint32_t(uint8_t(icon[o + 1])) << 16) |
           (uint32_t(uint8_t(icon[o + 2])) << 8) | uint32_t(uint8_t(icon[o + 3]));
  };
  EXPECT_EQ(be32(16), 1254u);
  EXPECT_EQ(be32(20), 1254u);
  EXPECT_EQ(icon[24], 8);
  EXPECT_EQ(icon[25], 6);
}

TEST(AssetTypes, ByExtension) {
  EXPECT_EQ(assetContentType("/assets/index-1a2b.css"), "text/css; charset=utf-8");
  EXPECT_EQ(assetContentType("/assets/x.SVG"), "image/svg+xml");
  EXPECT_EQ(assetContentType("/assets.d/noext"), "application/octet-stream");
  EXPECT_EQ(assetContentType("/font.woff2"), "font/woff2");
}

}  // namespace
}  // namespace tavrel::shell
