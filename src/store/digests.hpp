// File digests remembered across runs: opening the last project must not
// read its whole source video again when the file has not changed.
//
// An entry holds the path and what stat says of the file (size,
// modification and change times, device, inode) with its SHA-256; a file
// whose stat differs in any of these is hashed again. The file is JSON,
// written atomically, at most kMaxEntries entries (the least recently used
// go first). A missing, unreadable or damaged file is an empty cache: the
// cache only saves work, it never decides what is current on its own.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/files.hpp"

namespace tavrel::store {

struct FileStamp {
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const FileStamp&) const = default;
  static FileStamp Of(const os::FileInfo& st);
};

class DigestFile {
 public:
  static constexpr size_t kMaxEntries = 256;

  // `path` empty: nothing is remembered and nothing is written.
  explicit DigestFile(std::string path);

  std::optional<std::string> Find(const std::string& file, const FileStamp& stamp);
  // Remembers and writes the file at once; a failed write is only logged.
  void Put(const std::string& file, const FileStamp& stamp, const std::string& digest);

 private:
  struct entry {
    std::string Path;
    int64_t Size = 0;
    int64_t ModifiedNs = 0;
    int64_t ChangedNs = 0;
    uint64_t Device = 0;
    uint64_t Inode = 0;
    std::string Sha256;
    int64_t Used = 0;  // order of last use, larger is more recent

    using JsonRecord = void;
    template <class S, class V>
    static void fields(S& s, V& v) {
      v("path", s.Path);
      v("size", s.Size);
      v("mtimeNs", s.ModifiedNs);
      v("ctimeNs", s.ChangedNs);
      v("dev", s.Device);
      v("ino", s.Inode);
      v("sha256", s.Sha256);
      v("used", s.Used);
    }
  };
  void loadLocked();

  const std::string path_;
  std::mutex mu_;
  bool loaded_ = false;
  int64_t clock_ = 0;
  std::vector<entry> entries_;
};

// $XDG_CACHE_HOME/tavrel/identities.json, else ~/.cache/tavrel/...; empty
// when neither is known.
std::string defaultDigestFilePath();

}  // namespace tavrel::store
