// Extraction rules over ZIP archives built byte by byte, measurement
// checks, and the folder swap of an install.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "toolchain/fixture.hpp"
#include "toolchain/internal.hpp"
#include "toolchain/toolchain.hpp"

namespace tavrel::toolchain {
namespace {

using namespace testing;

TEST(Extract, PlainArchiveYieldsExactlyTheTwoExecutables) {
  TempDir t;
  writeFile(t.file("a.zip"), makeZip({{"LICENSE.txt", "licence text"},
                                      {"Lizenz-\xc3\xbc" "ber.txt", "in a name the C locale cannot show", true, -1, 0100644, true},
                                      {"caf\xe9-latin1.txt", "not UTF-8 at all"},
                                      {"ffmpeg", "#!/bin/sh\necho ffmpeg\n"},
                                      {"ffprobe", "#!/bin/sh\necho ffprobe\n", false},
                                      {"README", "read me"}}));
  auto plain = extractPair(t.file("a.zip"), t.file("out/bin"), "linux");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(listDir(t.file("out/bin")), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
  EXPECT_EQ(fs::readFile(t.file("out/bin/ffmpeg")).value(), "#!/bin/sh\necho ffmpeg\n");
  EXPECT_EQ(fs::readFile(t.file("out/bin/ffprobe")).value(), "#!/bin/sh\necho ffprobe\n");
#ifndef _WIN32  // Windows runs a file by its ending, not a mode
  struct stat st {};
  ASSERT_EQ(::stat(t.file("out/bin/ffmpeg").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
#endif

  // Windows names carry ".exe".
  writeFile(t.file("w.zip"), makeZip({{"ffmpeg.exe", "MZ1"}, {"ffprobe.exe", "MZ2"}, {"ffmpeg", "other"}}));
  ASSERT_TRUE(extractPair(t.file("w.zip"), t.file("win"), "windows"));
  EXPECT_EQ(listDir(t.file("win")), (std::vector<std::string>{"ffmpeg.exe", "ffprobe.exe"}));
}

// Each case bends one rule in an otherwise small archive and expects the full message, so a case
// that fails for some other reason does not pass by accident. The rules on names and types also
// bind entries that would be skipped anyway, such as "docs/" or the symlink "link".
TEST(Extract, EveryEntryRuleFailsWithItsMessage) {
  const std::string unsafe = "ffmpegsetup: unsafe or invalid archive";
  const ZipEntry ffmpeg{"ffmpeg", "a"};
  const ZipEntry ffprobe{"ffprobe", "b"};
  struct Case {
    const char* name;
    // Written to the archive in this order. It matters for "duplicate", where the second ffmpeg is
    // the one refused.
    std::vector<ZipEntry> entries;
    std::string want;
  };
  // The fourth field of an entry is the size its header claims and the fifth its Unix mode, where
  // 040755 marks a folder and 0120777 a symlink. In "control chars" the newline and the byte 1
  // come back as \n and \x01, which keeps the message on one line. In "missing ffprobe" the entry
  // ffprobe.exe does not count, because the system is linux. 200 * 1024 * 1024 gives the 209715200
  // of the last message.
  const std::vector<Case> cases = {
      {"folder part", {{"bin/ffmpeg", "a"}, ffprobe}, unsafe + ": unexpected entry \"bin/ffmpeg\""},
      {"dot dot", {ffmpeg, ffprobe, {"..", "x"}}, unsafe + ": unexpected entry \"..\""},
      {"dots inside", {{"a..b", "x"}, ffmpeg, ffprobe}, unsafe + ": unexpected entry \"a..b\""},
      // The ZIP reader turns backslashes into slashes before we see the name.
      {"backslash", {{"bin\\ffmpeg", "x"}, ffmpeg, ffprobe}, unsafe + ": unexpected entry \"bin/ffmpeg\""},
      {"folder entry", {{"docs/", "", false, -1, 040755}, ffmpeg, ffprobe}, unsafe + ": unexpected entry \"docs/\""},
      {"absolute", {{"/ffmpeg", "a"}, ffprobe}, unsafe + ": unexpected entry \"/ffmpeg\""},
      {"control chars", {{"evil\n\x01name/", "x"}, ffmpeg, ffprobe}, unsafe + ": unexpected entry \"evil\\n\\x01name/\""},
      // The ZIP reader names a folder with a trailing slash whatever the
      // archive wrote.
      {"folder mode", {ffmpeg, {"docs", "", false, -1, 040755}, ffprobe}, unsafe + ": unexpected entry \"docs/\""},
      {"symlink", {ffmpeg, {"ffprobe", "/bin/sh", false, -1, 0120777}}, unsafe + ": unsupported entry \"ffprobe\""},
      {"unwanted symlink", {{"link", "/etc", false, -1, 0120777}, ffmpeg, ffprobe},
       unsafe + ": unsupported entry \"link\""},
      {"duplicate", {ffmpeg, ffprobe, {"ffmpeg", "second"}}, unsafe + ": duplicate entry \"ffmpeg\""},
      {"missing ffprobe", {ffmpeg, {"ffprobe.exe", "b"}}, unsafe + ": missing ffprobe"},
      {"declared 200 MiB", {ffmpeg, {"ffprobe", "small", true, 200 * 1024 * 1024}},
       unsafe + ": ffprobe expands to 209715200 bytes"},
  };
  // A new temporary folder per case keeps one case's output from hiding or faking the result of
  // the next.
  for (const auto& c : cases) {
    TempDir t;
    writeFile(t.file("a.zip"), makeZip(c.entries));
    auto r = extractPair(t.file("a.zip"), t.file("bin"), "linux");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrUnsafeArchive)) << c.name;
    // The size case is exempt: it asks only for the error, not for an untouched destination. For
    // the other cases a missing folder shows that the entry list was judged as a whole before
    // extraction began.
    if (std::string(c.name) != "declared 200 MiB") {
      EXPECT_FALSE(fs::exists(t.file("bin"))) << c.name << ": nothing is written before every entry passed";
    }
  }
}

TEST(Extract, ContentBeyondTheLimitFailsWhateverTheHeaderSays) {
  TempDir t;
  // The header claims 1000 bytes; the stream inflates to 120 MiB.
  std::string big(size_t(120) << 20, '\0');
  // 120 MiB is 125829120 bytes, while the header admits to 1000. A check of the declared size
  // would let this through, so the limit must also be applied to the bytes as they are inflated.
  writeFile(t.file("a.zip"), makeZip({{"ffmpeg", big, true, 1000}, {"ffprobe", "b"}}));
  // clear() alone keeps the capacity. The shrink asks for the 120 MiB back before extraction needs
  // memory of its own.
  big.clear();
  big.shrink_to_fit();
  auto r = extractPair(t.file("a.zip"), t.file("bin"), "linux");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ffmpegsetup: unsafe or invalid archive: ffmpeg exceeds size limit");

  // Exactly at the limit is allowed.
  std::string edge(size_t(MaxEntryBytes), 'z');
  writeFile(t.file("b.zip"), makeZip({{"ffmpeg", edge}, {"ffprobe", "b"}}));
  edge.clear();
  edge.shrink_to_fit();
  ASSERT_TRUE(extractPair(t.file("b.zip"), t.file("ok"), "linux"));
  struct stat st {};
  ASSERT_EQ(::stat(t.file("ok/ffmpeg").c_str(), &st), 0);
  // The full length on disk shows that the limit is inclusive and that the last bytes are not cut
  // off: MaxEntryBytes passes, and one byte more would be over.
  EXPECT_EQ(st.st_size, MaxEntryBytes);
}

TEST(Extract, CorruptDataAndNonZipInputAreRefused) {
  TempDir t;
  writeFile(t.file("text.zip"), "this is not a zip file at all");
  auto r = extractPair(t.file("text.zip"), t.file("bin"), "linux");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("ffmpegsetup: unsafe or invalid archive: opening archive: ", 0), 0u)
      << r.error().message();

  // Flip a byte of the stored data: the reader's checksum catches it.
  std::string zip = makeZip({{"ffmpeg", "0123456789abcdef", false}, {"ffprobe", "b", false}});
  const size_t at = zip.find("0123456789");
  zip[at + 3] = 'X';
  writeFile(t.file("bad.zip"), zip);
  r = extractPair(t.file("bad.zip"), t.file("bin2"), "linux");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("ffmpegsetup: unsafe or invalid archive: extracting ffmpeg: ", 0), 0u)
      << r.error().message();

  r = extractPair(t.file("absent.zip"), t.file("bin3"), "linux");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrUnsafeArchive));
}

#ifndef _WIN32  // symbolic links
TEST(Extract, ExistingDestinationFileIsNeverOverwritten) {
  TempDir t;
  writeFile(t.file("a.zip"), makeZip({{"ffmpeg", "new"}, {"ffprobe", "new"}}));
  ASSERT_TRUE(fs::mkdirAll(t.file("bin")));
  ASSERT_EQ(::symlink(t.file("victim").c_str(), t.file("bin/ffmpeg").c_str()), 0);
  auto r = extractPair(t.file("a.zip"), t.file("bin"), "linux");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("ffmpegsetup: creating " + t.file("bin/ffmpeg") + ": open ", 0), 0u)
      << r.error().message();
  EXPECT_FALSE(fs::exists(t.file("victim")));
}
#endif

TEST(Verify, MeasurementAgainstTheRelease) {
  // The release holds its hash in upper case and the measurement below in lower case. Both are 6 +
  // 58 = 64 digits long.
  const Release rel{"9.0.2", "linux", "x64", "ABCDEF" + std::string(58, '0'), 1234, ""};
  const std::string sum = "abcdef" + std::string(58, '0');
  const std::string bad = std::string(64, 'f');
  const std::string checksum = "ffmpegsetup: archive checksum mismatch";
  struct Case {
    std::string measurement;
    std::string want;  // empty: accepted
  };
  // A measurement is the hash, a colon and the size in bytes. In the fifth case both parts are
  // wrong and the size is reported, which fixes the order of the two checks.
  const Case cases[] = {
      {sum + ":1234", ""},  // differs only in letter case
      {sum, checksum + ": unreadable measurement"},
      {sum + ":12x", checksum + ": unreadable size"},
      {sum + ":", checksum + ": unreadable size"},
      {bad + ":1235", checksum + ": got 1235 bytes, expected 1234"},  // size first
      {bad + ":1234", checksum + ": got " + bad + ", expected " + rel.SHA256},
  };
  for (const auto& c : cases) {
    // The test creates no file at this path. The expected verdicts follow from the measurement and
    // the release alone.
    auto r = verifyArchive("/staging/archive.zip", c.measurement, rel);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.measurement;
      continue;
    }
    ASSERT_FALSE(r) << c.measurement;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(errors::Is(r.error(), ErrChecksum));
  }
}

TEST(Promote, ReplacesTheTargetAndLeavesNoOldFolder) {
  TempDir t;
  ASSERT_TRUE(fs::mkdirAll(t.file("managed/9.0.2-linux-x64")));
  // The old folder must not be empty: a rename onto a non-empty folder fails on POSIX systems, so
  // the swap has to clear the target's name before the new folder can take it.
  writeFile(t.file("managed/9.0.2-linux-x64/ffmpeg"), "");  // a broken installation
  ASSERT_TRUE(fs::mkdirAll(t.file("managed/.staging-1/bin")));
  writeFile(t.file("managed/.staging-1/bin/ffmpeg"), "new");
  ASSERT_TRUE(promoteDir(t.file("managed/.staging-1/bin"), t.file("managed/9.0.2-linux-x64")));
  // .staging-1 stays because only its bin was moved. A third name here would be the previous
  // installation left behind.
  EXPECT_EQ(listDir(t.file("managed")), (std::vector<std::string>{".staging-1", "9.0.2-linux-x64"}));
  EXPECT_EQ(fs::readFile(t.file("managed/9.0.2-linux-x64/ffmpeg")).value(), "new");

  // A failed activation puts the previous folder back.
  auto r = promoteDir(t.file("managed/.staging-1/gone"), t.file("managed/9.0.2-linux-x64"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("ffmpegsetup: activating toolchain: rename ", 0), 0u);
  // This is the content from the first swap. It survives although the source of the second one,
  // "gone", never existed.
  EXPECT_EQ(fs::readFile(t.file("managed/9.0.2-linux-x64/ffmpeg")).value(), "new");
  EXPECT_EQ(listDir(t.file("managed")), (std::vector<std::string>{".staging-1", "9.0.2-linux-x64"}));
}

// Cleanup goes by name and type together. The staging folder goes with its contents, while a plain
// file with the same prefix and a finished installation both stay.
TEST(Promote, StaleStagingFoldersAreRemoved) {
  TempDir t;
  ASSERT_TRUE(fs::mkdirAll(t.file("managed/.staging-old/bin")));
  writeFile(t.file("managed/.staging-old/archive.zip"), "partial");
  writeFile(t.file("managed/.staging-file"), "a file, not a folder");
  ASSERT_TRUE(fs::mkdirAll(t.file("managed/9.0.2-linux-x64")));
  removeStaleStaging(t.file("managed"));
  EXPECT_EQ(listDir(t.file("managed")), (std::vector<std::string>{".staging-file", "9.0.2-linux-x64"}));
  removeStaleStaging(t.file("no-such-folder"));  // nothing to do, no failure
}

TEST(Releases, TableAndNames) {
  // The error repeats the system and architecture just as the caller gave them.
  auto none = ReleaseFor("linux", "amd64");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ffmpegsetup: no download for this platform: linux/amd64");
  EXPECT_TRUE(errors::Is(none.error(), ErrNoDownload));
  const Release rel{"9.0.2", "windows", "x64", std::string(64, '0'), 73828790, "https://127.0.0.1:8443/dl/"};
  EXPECT_EQ(rel.URL(), "https://127.0.0.1:8443/dl/9.0.2/ffmpeg-windows-x64.zip");
  EXPECT_EQ(rel.DirName(), "9.0.2-windows-x64");
  Release plain = rel;
  // An empty base address selects the default one, while version, system and architecture are
  // still taken from the release.
  plain.BaseURL.clear();
  EXPECT_EQ(plain.URL(), DefaultReleaseBaseURL() + "9.0.2/ffmpeg-windows-x64.zip");
  EXPECT_EQ(DefaultReleaseBaseURL().rfind("https://", 0), 0u);
  // URL() joins base and version with nothing between them, so a base without the final slash
  // would run the two together.
  EXPECT_EQ(DefaultReleaseBaseURL().back(), '/');
}

}  // namespace
}  // namespace tavrel::toolchain
