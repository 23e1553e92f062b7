// Content identities: how the store tells whether stored results are still
// current. All are lowercase hexadecimal text (or text built around it).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "model/model.hpp"

namespace tavrel::store {

// The record hashed for a clip's render identity. Every input that changes
// the rendered pixels or the output location is a member; the clip's index,
// status, output path and version are not.
struct RenderIdentityInput {
  std::string Version = "render-v2";
  std::string Source;
  std::string Banner;
  std::string Destination;
  int64_t Start = 0;
  int64_t End = 0;
  std::vector<model::SubtitleSegment> Segments;
  model::SubtitleStyle Style;
  model::BannerConfig BannerConfig;
  model::Aspect Aspect;

  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("Version", s.Version);
    v("Source", s.Source);
    v("Banner", s.Banner);
    v("Destination", s.Destination);
    v("Start", s.Start);
    v("End", s.End);
    v("Segments", s.Segments);
    v("Style", s.Style);
    v("BannerConfig", s.BannerConfig);
    v("Aspect", s.Aspect);
  }
};

struct SplitIdentityInput {
  model::Script Script;
  double Target = 0;

  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("Script", s.Script);
    v("Target", s.Target);
  }
};

// SHA-256 of the canonical JSON encoding of `value`. A value the encoder
// refuses (a NaN) hashes as the empty text; the failure is not reported.
template <class T>
std::string digest(const T& value);
std::string digestOfEncoding(const Result<std::string>& encoded);
template <class T>
std::string digest(const T& value) {
  return digestOfEncoding(json::Marshal(value));
}

// Identity of a script cut at a target length.
std::string splitIdentity(const model::Script& script, double targetTimeSec);

// Render identity from an already computed banner file identity.
std::string renderIdentityWith(const std::string& sourceIdentity, const std::string& bannerIdentity,
                               const model::Clip& clip, const model::ProjectData& project);

// The identity of a file that does not exist: "missing:" + path.
std::string missingIdentity(const std::string& path);

// Gives every cue without ID the identity "cue-<position>-<12 hex digits of
// the digest of the cue with an empty id>". Existing IDs are kept.
void assignSegmentIDs(std::vector<model::SubtitleSegment>& segments);

}  // namespace tavrel::store
