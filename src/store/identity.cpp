#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"

namespace tavrel::store {
namespace {

// One mutex for every store's identity cache: hashing is serialised
// process-wide, so two stores never read the same large file at once.
std::mutex& fileCacheMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string digestOfEncoding(const Result<std::string>& encoded) {
  return Sha256Hex(encoded ? std::string_view(*encoded) : std::string_view());
}

std::string splitIdentity(const model::Script& script, double targetTimeSec) {
  return digest(SplitIdentityInput{script, targetTimeSec});
}

std::string renderIdentityWith(const std::string& sourceIdentity, const std::string& bannerIdentity,
                               const model::Clip& clip, const model::ProjectData& project) {
  RenderIdentityInput in;
  in.Source = sourceIdentity;
  in.Banner = bannerIdentity;
  in.Destination = project.OutputDir;
  in.Start = clip.StartMs;
  in.End = clip.EndMs;
  in.Segments = clip.Segments;
  in.Style = project.Subtitle;
  in.BannerConfig = project.Banner;
  in.Aspect = project.Aspect;
  return digest(in);
}

void assignSegmentIDs(std::vector<model::SubtitleSegment>& segments) {
  for (size_t i = 0; i < segments.size(); ++i) {
    auto& seg = segments[i];
    if (!seg.ID.empty()) continue;
    seg.ID = fmt::format("cue-{}-{}", i, digest(seg).substr(0, 12));
  }
}

Result<std::string> ProjectStore::fileIdentity(const std::string& path) const {
  if (path.empty()) return std::string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "missing:" + path;
    return Fail(fs::osError("stat", path, errno));
  }
  const int64_t size = st.st_size;
  const int64_t stamp = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;

  std::lock_guard lock(fileCacheMutex());
  if (auto it = fileCache_.find(path); it != fileCache_.end() && it->second.size == size && it->second.stamp == stamp) {
    return it->second.digest;
  }
  auto sum = TRY(Sha256File(path));
  fileCache_[path] = fileDigest{size, stamp, sum};
  return sum;
}

std::string ProjectStore::renderIdentity(const std::string& sourceIdentity, const model::Clip& clip,
                                         const model::ProjectData& project) const {
  auto banner = fileIdentity(project.Banner.ImagePath);
  return renderIdentityWith(sourceIdentity, banner ? *banner : std::string(), clip, project);
}

}  // namespace tavrel::store
