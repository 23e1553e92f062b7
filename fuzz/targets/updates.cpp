// The update cache and version rules: a cached record is only ever handed
// out when it is newer than the running version, for this platform, with a
// SHA-256 digest and an artifact URL on the update origin, and it writes out
// and reads back unchanged; strict versions are loose versions too.
#include <sys/stat.h>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "fuzz/driver.hpp"
#include "updates/updates.hpp"

using namespace tavrel;

bool store_ok(const std::string& path, std::string_view bytes);

namespace {

// Used by the provider, the checks and the dictionary. The URL check in FuzzOne spells out the
// host again, so the two must change together.
const std::string kOrigin = "https://updates.example.test";

// Writes the input as a pending record and an artifact file, asks the provider for the pending
// update, and checks whatever it hands out. Getting no record is a valid outcome.
void cache(std::string_view data) {
  static const std::string dir = "/tmp/tavrel-fuzz-updates-" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  // The record, then after a 0xfe byte the artifact file's bytes.
  const size_t cut = data.find('\xfe');
  // Without a separator cut is npos, so the whole input becomes the record and the artifact file
  // is left empty.
  FuzzCheck(store_ok(dir + "/pending.json", data.substr(0, cut)), "cannot write the record");
  FuzzCheck(store_ok(dir + "/artifact.bin", cut == std::string_view::npos ? "" : data.substr(cut + 1)),
            "cannot write the artifact");
  updates::CachedProvider p(nullptr, dir, "/opt/tavrel/tavrel", kOrigin);
  // The dictionary's platform and arch tokens match this request, and its target token matches the
  // path above. Change them together, or mutated records will rarely fit.
  const updates::CheckRequest req{"1.3.0", "linux", "amd64"};
  auto rec = p.Pending(req);
  if (rec) {
    auto cur = updates::ParseStrict(req.currentVersion).value();
    auto got = updates::ParseStrict(rec->release.version);
    // Strictly greater: with 1.3.0 running, a record for 1.3.0 must be withheld, while 1.3.1 may
    // be returned.
    FuzzCheck(got && updates::Compare(*got, cur) > 0, "cached version not newer: " + rec->release.version);
    FuzzCheck(rec->release.artifact.platform == "linux" && rec->release.artifact.arch == "amd64", "wrong platform");
    FuzzCheck(rec->release.verification && rec->release.verification->digestAlgo == "sha256", "no digest");
    FuzzCheck(updates::AllowedURL(kOrigin, rec->release.artifactURL()), "artifact URL off the origin");
    // Compares the text of two writes, so a field lost or altered in reading back shows up as a
    // difference.
    auto text = json::Marshal(*rec).value();
    auto back = json::Unmarshal<updates::PendingRecord>(text);
    FuzzCheck(back && json::Marshal(*back).value() == text, "record does not read back: " + text);
  }
  (void)fs::removeAll(dir);
}

// An update archive: whatever it holds, an accepted one unpacks to one
// top-level entry inside the folder, with plain files and folders only,
// within the byte limit; a refused one leaves no folder.
void unpack(std::string_view data) {
  static const std::string root = "/tmp/tavrel-fuzz-unpack-" + std::to_string(::getpid());
  ::mkdir(root.c_str(), 0700);
  const bool zip = !data.empty() && (static_cast<unsigned char>(data[0]) & 1);
  const std::string archive = root + (zip ? "/a.zip" : "/a.tar.gz");
  const std::string dir = root + "/out";
  FuzzCheck(store_ok(archive, data.empty() ? data : data.substr(1)), "cannot write the archive");
  constexpr int64_t kLimit = 1 << 20;
  auto r = updates::UnpackSingle(archive, dir, kLimit);
  if (!r) {
    FuzzCheck(!fs::exists(dir), "a refused archive left its folder");
  } else {
    FuzzCheck(r->rfind(dir + "/", 0) == 0 && r->find('/', dir.size() + 1) == std::string::npos,
              "top-level entry outside the folder: " + *r);
    int64_t bytes = 0;
    int entries = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const auto st = it->symlink_status(ec);
      FuzzCheck(std::filesystem::is_regular_file(st) || std::filesystem::is_directory(st),
                "unpacked something other than a file or a folder: " + it->path().string());
      if (std::filesystem::is_regular_file(st)) bytes += static_cast<int64_t>(it->file_size(ec));
      ++entries;
    }
    FuzzCheck(bytes <= kLimit, "unpacked past the byte limit");
    FuzzCheck(entries <= updates::kMaxArchiveEntries, "unpacked past the entry cap");
  }
  (void)fs::removeAll(root);
}

}  // namespace

bool store_ok(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may fail to reach the disk only at close, so that result counts too. fclose
  // stands first in the condition so that the file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}

void FuzzOne(std::string_view data) {
  static const bool quiet = [] {
    log::SetOutput([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (data.empty()) return;
  const std::string_view rest = data.substr(1);
  switch (static_cast<unsigned char>(data[0]) % 4) {
    case 0: return cache(rest);
    case 3: return unpack(rest);
    case 1: {
      auto strict = updates::ParseStrict(rest);
      auto loose = updates::ParseLoose(rest);
      if (strict) FuzzCheck(loose && updates::Compare(*strict, *loose) == 0, "strict version not loose");
      if (loose) FuzzCheck(updates::Compare(*loose, *loose) == 0, "version not equal to itself");
      return;
    }
    default: {
      const std::string candidate(rest);
      if (!updates::AllowedURL(kOrigin, candidate)) return;
      auto url = http::ParseURL(candidate);
      FuzzCheck(url.has_value(), "allowed URL does not parse: " + candidate);
      FuzzCheck(url->scheme == "https" && url->hostPort() == "updates.example.test" && url->user.empty() &&
                    url->password.empty(),
                "allowed URL off the origin: " + candidate);
      FuzzCheck(url->path.rfind("/update/", 0) == 0 && url->path.find('\\') == std::string::npos &&
                    url->path.find("/../") == std::string::npos,
                "allowed URL path outside /update/ or with a backslash or /../: " + candidate);
    }
  }
}

const std::vector<std::string>& FuzzDictionary() {
  static const std::vector<std::string> d = {"\"schema\":1", "\"target\":\"/opt/tavrel/tavrel\"", "\"version\":\"",
                                             "\"platform\":\"linux\"", "\"arch\":\"amd64\"", "\"digestAlgo\":\"sha256\"",
                                             "\"endpoint.artifact.url\":\"", kOrigin + "/update/", "/../", "\\",
                                             "-rc.1", "+build", "\xfe", "%2e%2e/", "@", ":443"};
  return d;
}
