// The page's bundle as the bridge sends it: the bytes of assets/index.js
// plain, gzip and Brotli (made at build time and embedded), and the cost of
// choosing a form per request with SelectEncoding. References in the same
// run: copying the plain bytes once (the least any answer costs) and
// compressing them per request as a server without precompressed forms
// would (gzip level 6, Brotli quality 11). Target: choosing costs at most
// 5 % of the copy.
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shell/assets.hpp"

using Clock = std::chrono::steady_clock;
using namespace tavrel;

namespace {

using namespace tavrel::bridge;

template <class F>
double nanosPerRun(int runs, F&& f) {
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / runs;
}

volatile size_t sink;

}  // namespace

int main() {
  const auto& assets = shell::EmbeddedAssets();
  auto js = std::find_if(assets.begin(), assets.end(), [](const bridge::Asset& a) { return a.path == "/assets/index.js"; });
  if (js == assets.end() || js->gzip.empty() || js->brotli.empty()) {
    std::printf("assets: the built page with its precompressed forms is not embedded\n");
    return 1;
  }
  std::printf("assets/index.js: plain %zu bytes, gzip %zu (%.3f), brotli %zu (%.3f)\n", js->data.size(), js->gzip.size(),
              double(js->gzip.size()) / double(js->data.size()), js->brotli.size(),
              double(js->brotli.size()) / double(js->data.size()));

  const std::string_view accepts[] = {"gzip, deflate, br, zstd", "gzip, deflate", "", "identity;q=1, gzip;q=0.5, br;q=0.1"};
  const int kSelect = 2'000'000;
  double selectNs = nanosPerRun(kSelect, [&, i = 0]() mutable {
    sink = sink + bridge::SelectEncoding(*js, accepts[i++ & 3]).data.size();
  });

  std::vector<char> buf(js->data.size());
  double copyNs = nanosPerRun(200, [&] {
    std::memcpy(buf.data(), js->data.data(), js->data.size());
    sink = sink + size_t(buf[buf.size() / 2]);
  });

  std::vector<uint8_t> out(js->data.size() + 1024);
  double gzipNs = nanosPerRun(5, [&] {
    uLongf n = static_cast<uLongf>(out.size());
    compress2(out.data(), &n, reinterpret_cast<const Bytef*>(js->data.data()), static_cast<uLong>(js->data.size()), 6);
    sink = sink + n;
  });
  double brotliNs = nanosPerRun(2, [&] {
    size_t n = out.size();
    BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, js->data.size(),
                          reinterpret_cast<const uint8_t*>(js->data.data()), &n, out.data());
    sink = sink + n;
  });

  const double ratio = selectNs / copyNs;
  std::printf("SelectEncoding: %.1f ns per request (mean of %d over 4 Accept-Encoding values)\n", selectNs, kSelect);
  std::printf("reference, copying the plain bytes: %.1f us; ratio select/copy %.5f (target <= 0.05)\n", copyNs / 1e3, ratio);
  std::printf("reference, compressing per request: gzip-6 %.2f ms (select/gzip %.7f), brotli-11 %.1f ms (select/brotli %.8f)\n",
              gzipNs / 1e6, selectNs / gzipNs, brotliNs / 1e6, selectNs / brotliNs);
  return ratio <= 0.05 ? 0 : 1;
}
