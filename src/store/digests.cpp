#include "store/digests.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "os/files.hpp"
#include "os/system.hpp"
#include "store/persist.hpp"

namespace tavrel::store {

FileStamp FileStamp::Of(const os::FileInfo& st) {
  return FileStamp{st.size, st.modifiedNs, st.changedNs, st.device, st.inode};
}

DigestFile::DigestFile(std::string path) : path_(std::move(path)) {}

namespace {

bool isHexDigest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

void DigestFile::loadLocked() {
  if (loaded_) return;
  // Set before reading, so a missing or damaged file is tried once and not again on each call.
  loaded_ = true;
  if (path_.empty()) return;
  // kMaxEntries entries take well under 256 KiB; anything larger, or not a
  // regular file, is no cache of ours.
  auto text = fs::readRegularFile(path_, 1 << 20);
  if (!text) {
    if (!fs::isNotExist(text.error()))
      log::Warn("store: digest cache unreadable, starting empty", {{"path", path_}, {"error", text.error().message()}});
    return;
  }
  auto read = json::Unmarshal<std::vector<entry>>(*text);
  if (!read) {
    log::Warn("store: digest cache unreadable, starting empty", {{"path", path_}, {"error", read.error().message()}});
    return;
  }
  for (auto& e : *read) {
    if (e.Path.empty() || !isHexDigest(e.Sha256)) continue;
    // Continues after the largest stored value: entries used at 7 and 12 make the next use 13.
    clock_ = std::max(clock_, e.Used);
    entries_.push_back(std::move(e));
  }
  if (entries_.size() > kMaxEntries) entries_.resize(kMaxEntries);
}

std::optional<std::string> DigestFile::Find(const std::string& file, const FileStamp& stamp) {
  if (path_.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  loadLocked();
  for (auto& e : entries_) {
    if (e.Path == file && FileStamp{e.Size, e.ModifiedNs, e.ChangedNs, e.Device, e.Inode} == stamp) {
      e.Used = ++clock_;  // kept in memory; written with the next Put
      return e.Sha256;
    }
  }
  return std::nullopt;
}

void DigestFile::Put(const std::string& file, const FileStamp& stamp, const std::string& digest) {
  if (path_.empty() || !isHexDigest(digest)) return;
  std::lock_guard lock(mu_);
  loadLocked();
  std::erase_if(entries_, [&](const entry& e) { return e.Path == file; });
  entries_.push_back(
      entry{file, stamp.Size, stamp.ModifiedNs, stamp.ChangedNs, stamp.Device, stamp.Inode, digest, ++clock_});
  if (entries_.size() > kMaxEntries) {
    // The new entry has the highest count, so it survives; with 257 entries the one used longest
    // ago is cut.
    std::sort(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) { return a.Used > b.Used; });
    entries_.resize(kMaxEntries);
  }
  auto dir = fs::mkdirAll(fs::dirName(path_), 0700);
  auto written = dir ? atomicWriteEncoded(path_, json::Marshal(entries_)) : Result<void>(Fail(dir.error()));
  if (!written) log::Warn("store: digest cache not saved", {{"path", path_}, {"error", written.error().message()}});
}

std::string defaultDigestFilePath() {
  const std::string cache = os::CacheFolder();
  return cache.empty() ? std::string() : fs::join(cache, "tavrel/identities.json");
}

}  // namespace tavrel::store
