#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "os/files.hpp"
#include "store/digests.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"

namespace tavrel::store {
namespace {

using namespace std::chrono_literals;

// A hash of one path in progress; callers that want the same path wait for
// it instead of reading the file a second time.
struct hashFlight {
  int64_t size = 0;
  int64_t stamp = 0;
  bool done = false;
  std::optional<std::string> digest;
};

// The process-wide cache mutex guards every store's cache and the flights.
// It is only held to look up and publish, never while a file is read.
struct identityShared {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<hashFlight>> flights;
};

identityShared& shared() {
  static identityShared s;
  return s;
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
    // The position keeps two cues with equal text and times apart: the third cue in the list gets
    // "cue-2-" and its digits. The digest is taken while the ID is still empty, so it does not
    // depend on itself.
    if (!seg.ID.empty()) continue;
    seg.ID = fmt::format("cue-{}-{}", i, digest(seg).substr(0, 12));
  }
}

Result<std::string> ProjectStore::fileIdentity(const std::string& path) const {
  return fileIdentity(Context::Background(), path);
}

Result<std::string> ProjectStore::fileIdentity(const Context& ctx, const std::string& path) const {
  if (path.empty()) return std::string();
  os::FileInfo st;
  if (os::Stat(path, &st) != 0) {
    if (errno == ENOENT) return missingIdentity(path);
    return Fail(fs::osError("stat", path, errno));
  }
  if (st.kind != os::Kind::File) return Fail(errors::Errorf("store: not a regular file: {}", path));
  const int64_t size = st.size;
  const int64_t stamp = st.modifiedNs;

  auto& sh = shared();
  std::unique_lock lock(sh.mu);
  for (;;) {
    if (auto it = fileCache_.find(path);
        it != fileCache_.end() && it->second.size == size && it->second.stamp == stamp) {
      return it->second.digest;
    }
    auto fl = sh.flights.find(path);
    if (fl == sh.flights.end()) break;
    std::shared_ptr<hashFlight> other = fl->second;
    while (!other->done) {
      if (auto err = ctx.Err()) return Fail(*err);
      sh.cv.wait_for(lock, 50ms);
    }
    if (other->digest && other->size == size && other->stamp == stamp) {
      fileCache_[path] = fileDigest{size, stamp, *other->digest};
      return *other->digest;
    }
    // That hash failed or saw other metadata: look again, then hash here.
  }
  auto mine = std::make_shared<hashFlight>();
  mine->size = size;
  mine->stamp = stamp;
  sh.flights[path] = mine;
  lock.unlock();

  // Known from an earlier run when stat still says the same of the file.
  const FileStamp stamped = FileStamp::Of(st);
  Result<std::string> sum = [&]() -> Result<std::string> {
    if (auto known = digests_->Find(path, stamped)) return *known;
    auto fresh = deps_.HashFile ? deps_.HashFile(ctx, path) : Sha256File(ctx, path);
    if (fresh) digests_->Put(path, stamped, *fresh);
    return fresh;
  }();

  lock.lock();
  mine->done = true;
  if (sum) {
    mine->digest = *sum;
    fileCache_[path] = fileDigest{size, stamp, *sum};
  }
  sh.flights.erase(path);
  lock.unlock();
  sh.cv.notify_all();
  if (!sum) return Fail(sum.error());
  return *sum;
}

std::string ProjectStore::renderIdentity(const std::string& sourceIdentity, const model::Clip& clip,
                                         const model::ProjectData& project) const {
  return renderIdentity(Context::Background(), sourceIdentity, clip, project);
}

std::string ProjectStore::renderIdentity(const Context& ctx, const std::string& sourceIdentity,
                                         const model::Clip& clip, const model::ProjectData& project) const {
  auto banner = fileIdentity(ctx, project.Banner.ImagePath);
  // A banner whose identity fails contributes the empty text, as an unset banner path does.
  return renderIdentityWith(sourceIdentity, banner ? *banner : std::string(), clip, project);
}

std::string missingIdentity(const std::string& path) { return "missing:" + path; }

}  // namespace tavrel::store
