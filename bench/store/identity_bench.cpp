// Hashes a 1 GiB file through the store's file identity and through
// `sha256sum` on the same file in the same run, and reports the throughput
// ratio (target >= 0.9) and the peak memory of this process (the file is
// streamed, never held whole).
//
//   store_identity_bench [MiB]      (default 1024)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "store/digests.hpp"
#include "store/store.hpp"

using namespace tavrel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  log::SetOutput([](std::string_view) {});
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrel-identity-bench-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  const std::string block = RandomBytes(1 << 20);
  for (long i = 0; i < mib; ++i) {
    if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) {
      std::perror("write");
      ::close(fd);
      ::unlink(path.c_str());
      return 1;
    }
  }
  ::close(fd);

  const std::string cmd = "sha256sum '" + path + "'";
  run(cmd);  // warm the page cache so both readers see the same conditions
  double best_ours = 1e9, best_ref = 1e9;
  std::string ours, ref;
  for (int round = 0; round < 3; ++round) {
    auto store = store::ProjectStore::New({});  // fresh cache: a real hash every round
    auto t0 = Clock::now();
    auto id = store->fileIdentity(path);
    auto t1 = Clock::now();
    if (!id) {
      std::fprintf(stderr, "fileIdentity: %s\n", id.error().message().c_str());
      ::unlink(path.c_str());
      return 1;
    }
    ours = *id;
    best_ours = std::min(best_ours, seconds(t0, t1));
    auto t2 = Clock::now();
    ref = run(cmd).substr(0, 64);
    auto t3 = Clock::now();
    best_ref = std::min(best_ref, seconds(t2, t3));
  }
  // A cached call must not read the file again.
  auto store = store::ProjectStore::New({});
  (void)store->fileIdentity(path);
  auto c0 = Clock::now();
  (void)store->fileIdentity(path);
  double cached = seconds(c0, Clock::now());

  // A later run (a fresh store, as at the next start) with the digest cache
  // file: the first identity comes from the file, not from a hash.
  double laterRun = 0, laterRunHash = 0;
  {
    const std::string cacheFile = path + ".digests.json";
    store::Deps withFile;
    withFile.DigestCacheFile = cacheFile;
    auto t0 = Clock::now();
    (void)store::ProjectStore::New(withFile)->fileIdentity(path);  // first run: hashes, remembers
    laterRunHash = seconds(t0, Clock::now());
    auto t1 = Clock::now();
    auto again = store::ProjectStore::New(withFile)->fileIdentity(path);
    laterRun = seconds(t1, Clock::now());
    if (!again || *again != ours) std::fprintf(stderr, "digest cache gave another identity\n");
    ::unlink(cacheFile.c_str());
  }

  // Readers while a snapshot hashes the (changed) banner: GetProject must
  // not wait for the hash. Reference: the hash's own duration.
  double worstRead = 0, hashWall = 0;
  long reads = 0;
  {
    auto s = store::ProjectStore::New({});
    model::ProjectData p;
    p.Name = "bench";
    p.Banner.ImagePath = path;
    (void)s->SetProject(Context::Background(), p);
    model::Clip c;
    c.Index = 0;
    c.EndMs = 1000;
    (void)s->SetClips(Context::Background(), {c});
    // A new modification time: both stores must hash the file again.
    const struct timespec stamp[2] = {{0, UTIME_OMIT}, {1234567, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), stamp, 0);
    auto fresh = store::ProjectStore::New({});
    std::atomic<bool> done{false};
    auto h0 = Clock::now();
    std::thread hasher([&] {
      // A fresh store hashes the banner again; the snapshot waits for it.
      (void)fresh->fileIdentity(path);
      done = true;
    });
    // The first store's snapshot needs the banner too: it shares the flight.
    std::thread snap([&] { (void)s->GetSnapshot(Context::Background()); });
    while (!done) {
      auto r0 = Clock::now();
      (void)s->GetProject(Context::Background());
      worstRead = std::max(worstRead, seconds(r0, Clock::now()));
      ++reads;
    }
    hashWall = seconds(h0, Clock::now());
    hasher.join();
    snap.join();
  }
  ::unlink(path.c_str());

  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const double mb = double(mib);
  std::printf("file:            %ld MiB\n", mib);
  std::printf("fileIdentity:    %.3f s  %.0f MiB/s\n", best_ours, mb / best_ours);
  std::printf("sha256sum:       %.3f s  %.0f MiB/s\n", best_ref, mb / best_ref);
  std::printf("ratio:           %.2f (target >= 0.9)\n", best_ref / best_ours);
  std::printf("cached call:     %.6f s\n", cached);
  std::printf("next start:      %.6f s from the digest file vs %.3f s hashing (ratio %.5f)\n", laterRun,
              laterRunHash, laterRun / laterRunHash);
  std::printf("peak RSS:        %ld MiB\n", ru.ru_maxrss / 1024);
  std::printf("reads in hash:   %ld GetProject calls, slowest %.6f s during a %.3f s hash (ratio %.5f)\n", reads,
              worstRead, hashWall, hashWall > 0 ? worstRead / hashWall : 0);
  std::printf("digests equal:   %s\n", ours == ref ? "yes" : "NO");
  return ours == ref ? 0 : 1;
}
