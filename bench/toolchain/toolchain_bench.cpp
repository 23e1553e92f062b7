// Two measurements, each against a reference run in the same process:
//
//  discovery  Status() of the machine's ffmpeg pair with a warm probe cache
//             against a cold one (three process starts). Target: the warm
//             call costs a small fraction of the cold one.
//  download   Manager::download of an archive from a local HTTPS server
//             (hashing while writing) against the same transfer written to
//             a file and hashed afterwards in a second read. Target: ratio
//             <= 1 (the single pass is never slower).
//
//   toolchain_bench [MiB]      (archive size, default 64)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "support/support.hpp"
#include "toolchain/toolchain.hpp"

using namespace tavrel;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  log::SetOutput([](std::string_view) {});
  const long mib = argc > 1 ? std::atol(argv[1]) : 64;
  testsupport::TempDir dir("tavrel-toolchain-bench");

  // ---- discovery ----
  auto m = toolchain::NewManager({dir.file("managed"), {}, "", "", {}, {}, {}, {}});
  std::vector<double> cold, warm;
  for (int i = 0; i < 5; ++i) {
    m->clearProbes();
    auto t0 = Clock::now();
    auto st = m->Status({});
    cold.push_back(ms(Clock::now() - t0));
    if (!st.Ready) {
      std::fprintf(stderr, "no usable ffmpeg on the search path: %s\n", st.Reason.c_str());
      return 1;
    }
    auto t1 = Clock::now();
    (void)m->Status({});
    warm.push_back(ms(Clock::now() - t1));
  }
  const double coldMs = median(cold), warmMs = median(warm);
  std::printf("discovery: cold %.3f ms, cached %.3f ms, ratio cached/cold %.4f\n", coldMs, warmMs, warmMs / coldMs);

  // ---- download ----
  const std::string body = RandomBytes(size_t(mib) << 20);
  auto certs = testsupport::MakeTestCerts(dir.path());
  testsupport::TestServer srv(&certs);
  srv.server().Get(R"(/.*)", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/zip", [&body](size_t off, size_t len, httplib::DataSink& sink) {
      return sink.write(body.data() + off, std::min<size_t>(len, 256 * 1024));
    });
  });
  srv.Start();
  http::Options o;
  o.caFile = certs.caFile;
  auto client = std::make_shared<const http::Client>(o);
  toolchain::Release rel{"9.0.2", "linux", "x64", Sha256Hex(body), int64_t(body.size()), srv.url("/dl/")};
  auto dm = toolchain::NewManager({dir.file("managed"), {}, "linux", "amd64", {}, {}, client, rel});

  std::vector<double> ours, ref;
  for (int round = 0; round < 3; ++round) {
    const std::string a = dir.file("a" + std::to_string(round) + ".zip");
    auto t0 = Clock::now();
    auto measured = dm->download({}, a, {}, rel);
    ours.push_back(ms(Clock::now() - t0));
    if (!measured || measured->substr(0, 64) != rel.SHA256) {
      std::fprintf(stderr, "download failed: %s\n", measured ? "digest differs" : measured.error().message().c_str());
      return 1;
    }

    const std::string b = dir.file("b" + std::to_string(round) + ".zip");
    auto t1 = Clock::now();
    {
      std::ofstream out(b, std::ios::binary);
      http::Request req = http::Request::Get(rel.URL());
      req.sink = [&out](std::string_view chunk) -> Result<void> {
        out.write(chunk.data(), std::streamsize(chunk.size()));
        return {};
      };
      auto r = client->Do({}, req);
      out.close();
      auto sum = Sha256File(b);
      if (!r || !sum || *sum != rel.SHA256) {
        std::fprintf(stderr, "reference download failed\n");
        return 1;
      }
    }
    ref.push_back(ms(Clock::now() - t1));
    (void)fs::removeAll(a);
    (void)fs::removeAll(b);
  }
  const double oursMs = median(ours), refMs = median(ref);
  std::printf("download %ld MiB: hashed while writing %.1f ms (%.0f MiB/s), write then hash %.1f ms, ratio %.3f\n",
              mib, oursMs, double(mib) / (oursMs / 1000), refMs, oursMs / refMs);
  return 0;
}
