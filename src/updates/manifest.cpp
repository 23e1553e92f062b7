/*
 * Fetches a JSON manifest over HTTP, decides whether it describes a newer version and downloads
 * the artifact that fits the platform. Check builds the address with RequestURL, validates the
 * manifest and turns one of its artifacts into an UpdateRelease. It stores the resolved artifact
 * URL in the release's metadata, from which Download gets it back, so a release passed to Download
 * must keep its metadata. The reader itself keeps no state between the two calls.
 */
#include <algorithm>
#include <cctype>

#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "updates/updates.hpp"

namespace tavrel::updates {

namespace {

constexpr int64_t kMaxManifest = 8 * 1024 * 1024;
// The highest schemaVersion that Check accepts. Lower values pass too, including the default 0.
constexpr int64_t kSupportedSchema = 1;

// One download offered by the manifest. `fields` ties the JSON keys to the members, so a new
// member also needs an entry there.
struct ManifestArtifact {
  std::string url, filename, filetype, platform, arch, digestAlgo, digest, signatureAlgo, signature;
  int64_t size = 0;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("url", s.url);
    v("filename", s.filename);
    v("filetype", s.filetype);
    v("size", s.size);
    v("platform", s.platform);
    v("arch", s.arch);
    v("digestAlgo", s.digestAlgo);
    v("digest", s.digest);
    v("signatureAlgo", s.signatureAlgo);
    v("signature", s.signature);
  }
};

struct Manifest {
  int64_t schemaVersion = 0;
  std::string version, channel, name, notes, publishedAt;
  std::vector<ManifestArtifact> artifacts;
  std::map<std::string, json::Value> metadata;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("schemaVersion", s.schemaVersion);
    v("version", s.version);
    v("channel", s.channel);
    v("name", s.name);
    v("notes", s.notes);
    v("publishedAt", s.publishedAt);
    v("artifacts", s.artifacts);
    v("metadata", s.metadata);
  }
};

// An empty entry fits every platform. The aliases work one way only: an entry "win64" fits the
// wanted "windows", but an entry "windows" does not fit a wanted "win64".
bool platformMatches(std::string_view entry, std::string_view want) {
  if (entry.empty() || equalFoldASCII(entry, want)) return true;
  if (equalFoldASCII(want, "windows"))
    return equalFoldASCII(entry, "win") || equalFoldASCII(entry, "win32") || equalFoldASCII(entry, "win64");
  return false;
}

// Works like platformMatches: an empty entry fits every architecture, and "x86_64" or "x64" fits
// the wanted "amd64".
bool archMatches(std::string_view entry, std::string_view want) {
  if (entry.empty() || equalFoldASCII(entry, want)) return true;
  if (equalFoldASCII(want, "amd64")) return equalFoldASCII(entry, "x86_64") || equalFoldASCII(entry, "x64");
  return false;
}

// Removes a single leading letter: "v1.2.0" becomes "1.2.0".
std::string stripV(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  return std::string(v);
}

// Returns -1 for anything but a hex digit, which the decoders below use to recognise a broken
// escape.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query component ("+" is a space).
std::string unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Differs from unescapeQuery in one point: "+" is an ordinary character in a path and stays.
std::string unescapePath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escapeQuery(std::string_view s) { return percentEncode(s, "-._~", true); }

}  // namespace

ManifestReader::ManifestReader(std::string manifestURL, std::string channel, http::Client client,
                               std::vector<std::pair<std::string, std::string>> headers)
    : url_(std::move(manifestURL)), channel_(std::move(channel)), client_(std::move(client)),
      headers_(std::move(headers)) {}

// Fills the placeholders in the configured URL and appends the values without one as query
// parameters. With "/{{platform}}/{{arch}}.json", no channel, linux, amd64 and version 1.0.0 the
// result is "/linux/amd64.json?version=1.0.0".
Result<std::string> ManifestReader::RequestURL(const CheckRequest& req) const {
  std::string url = url_;
  std::vector<std::pair<std::string, std::string>> values = {
      {"arch", req.arch}, {"channel", channel_}, {"platform", req.platform}, {"version", req.currentVersion}};
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [key, value] : values) {
    const std::string ph = "{{" + key + "}}";
    if (url.find(ph) != std::string::npos) {
      const std::string esc = http::EscapeComponent(value);
      for (size_t p; (p = url.find(ph)) != std::string::npos;) url.replace(p, ph.size(), esc);
    } else if (key != "channel" || !channel_.empty()) {
      query.emplace_back(key, value);
    }
  }
  if (query.empty()) return url;
  // Merge with the query already in the URL, encoded in key order.
  std::string fragment;
  // The fragment is cut before the search for "?", because a "?" after "#" belongs to the
  // fragment. It is put back at the very end.
  if (auto h = url.find('#'); h != std::string::npos) {
    fragment = url.substr(h);
    url.resize(h);
  }
  std::string existing;
  if (auto q = url.find('?'); q != std::string::npos) {
    existing = url.substr(q + 1);
    url.resize(q);
  }
  std::vector<std::pair<std::string, std::string>> all;
  size_t start = 0;
  // Empty parts are skipped and a key without "=" gets an empty value: "a=1&&b" gives a=1 and b
  // with no value.
  while (start <= existing.size() && !existing.empty()) {
    auto amp = existing.find('&', start);
    std::string_view kv = std::string_view(existing).substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!kv.empty()) {
      auto eq = kv.find('=');
      all.emplace_back(unescapeQuery(kv.substr(0, eq)), eq == std::string_view::npos ? "" : unescapeQuery(kv.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  for (auto& kv : query) all.push_back(kv);
  // The stable sort keeps the order among equal keys, so a parameter already in the URL stays
  // ahead of one added here.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string enc;
  for (const auto& [k, v] : all) {
    if (!enc.empty()) enc += '&';
    enc += escapeQuery(k) + "=" + escapeQuery(v);
  }
  return url + "?" + enc + fragment;
}

// An empty optional means that there is nothing to offer: no manifest, another channel, or a
// version that is not newer. A manifest that is unusable or lacks a fitting artifact is an error.
Result<std::optional<UpdateRelease>> ManifestReader::Check(const Context& ctx, const CheckRequest& req) {
  using None = std::optional<UpdateRelease>;
  const std::string url = TRY(RequestURL(req));
  auto request = http::Request::Get(url);
  request.headers.add("Accept", "application/json");
  for (const auto& [k, v] : headers_) request.headers.add(k, v);
  request.bodyLimit = kMaxManifest;
  auto resp = client_.Do(ctx, request);
  if (!resp) return Fail(errors::Wrapf(resp.error(), "endpoint: fetch manifest: %w"));
  // These two statuses count as "no release", so a server need not publish a manifest at all
  // times.
  if (resp->status == 204 || resp->status == 404) return None();
  if (resp->status < 200 || resp->status > 299)
    return Fail(errors::Errorf("endpoint: manifest request failed: HTTP {}", resp->status));

  auto m = json::Unmarshal<Manifest>(resp->body);
  if (!m) return Fail(errors::Wrapf(m.error(), "endpoint: decode manifest: %w"));
  if (m->schemaVersion > kSupportedSchema)
    return Fail(errors::Errorf("endpoint: manifest schemaVersion {} is newer than supported version {}",
                               m->schemaVersion, kSupportedSchema));
  if (m->version.empty()) return Fail(errors::New("endpoint: manifest missing version"));
  // The channels are compared only when both sides name one.
  if (!channel_.empty() && !m->channel.empty() && !equalFoldASCII(channel_, m->channel)) return None();
  auto latest = ParseLoose(m->version);
  if (!latest) return Fail(errors::Wrapf(latest.error(), "endpoint: manifest version: %w"));
  auto current = TRY(ParseLoose(req.currentVersion));
  // An equal or older version is no update, so a manifest cannot cause a downgrade.
  if (Compare(*latest, current) <= 0) return None();

  const ManifestArtifact* chosen = nullptr;
  // The first fitting artifact wins. An entry with neither platform nor arch fits everything and
  // hides whatever is listed after it, so the manifest's order matters.
  for (const auto& a : m->artifacts) {
    if (platformMatches(a.platform, req.platform) && archMatches(a.arch, req.arch)) {
      chosen = &a;
      break;
    }
  }
  if (!chosen)
    return Fail(errors::Errorf("endpoint: manifest {} has no artifact for {}/{}", m->version, req.platform, req.arch));
  if (chosen->url.empty())
    return Fail(errors::Errorf("endpoint: artifact for {}/{} has no url", req.platform, req.arch));
  // Artifact URLs may be relative to the manifest: "app.zip" next to "/updates/m.json" becomes
  // "/updates/app.zip".
  auto resolved = http::ResolveURL(url, chosen->url);
  if (!resolved) return Fail(errors::Wrapf(resolved.error(), "endpoint: artifact url: %w"));
  auto parsed = http::ParseURL(*resolved);
  if (!parsed) return Fail(errors::Wrapf(parsed.error(), "endpoint: artifact url: %w"));
  const std::string scheme = lowerASCII(parsed->scheme);
  // Tested on the resolved URL, so it covers relative and absolute entries alike.
  if (scheme != "http" && scheme != "https")
    return Fail(errors::Errorf("endpoint: artifact url: unsupported scheme {:?}", parsed->scheme));

  auto wrapArtifact = [&](const Error& e) {
    return errors::Wrapf(e, "endpoint: manifest {}, artifact for {}/{}: %w", m->version, req.platform, req.arch);
  };
  Verification ver;
  ver.digestAlgo = lowerASCII(chosen->digestAlgo);
  ver.signatureAlgo = lowerASCII(chosen->signatureAlgo);
  if (!chosen->digest.empty()) {
    // The loosely accepted base64 is encoded anew, so that Updater gets one uniform spelling to
    // decode.
    auto raw = DecodeBase64Loose(chosen->digest);
    if (!raw) return Fail(wrapArtifact(errors::New("artifact digest is not valid base64")));
    ver.digest = Base64Encode(*raw);
  }
  if (!chosen->signature.empty()) {
    auto raw = DecodeBase64Loose(chosen->signature);
    if (!raw) return Fail(wrapArtifact(errors::New("artifact signature is not valid base64")));
    if (ver.signatureAlgo.empty()) return Fail(wrapArtifact(errors::New("artifact has a signature but no signatureAlgo")));
    ver.signature = Base64Encode(*raw);
  }

  UpdateRelease rel;
  rel.version = stripV(m->version);
  rel.channel = m->channel;
  rel.name = m->name;
  rel.notes = m->notes;
  // A date that cannot be read does not reject the release; it is replaced by the zero time.
  rel.publishedAt = ValidTime(m->publishedAt) ? m->publishedAt : std::string(kZeroTime);
  rel.artifact.filename = chosen->filename;
  if (rel.artifact.filename.empty()) {
    // Decoded before the last element is cut out, so an encoded slash separates as well:
    // "/dl/a%2Fb%201.zip" gives "b 1.zip".
    std::string path = unescapePath(parsed->path);
    auto slash = path.rfind('/');
    rel.artifact.filename = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  rel.artifact.filetype = chosen->filetype;
  if (rel.artifact.filetype.empty()) {
    // Only the last extension counts: "app.tar.gz" gives "gz".
    auto dot = rel.artifact.filename.rfind('.');
    if (dot != std::string::npos) rel.artifact.filetype = lowerASCII(rel.artifact.filename.substr(dot + 1));
  }
  rel.artifact.size = chosen->size;
  // Taken from the request, since the entry's own values may be empty or an alias.
  rel.artifact.platform = req.platform;
  rel.artifact.arch = req.arch;
  rel.metadata = m->metadata;
  // Set after the manifest's metadata is copied, so a key of the same name in the manifest cannot
  // replace the resolved URL.
  rel.metadata[std::string(kArtifactURLKey)] = json::Value(*resolved);
  // Without any of these fields `verification` stays unset, and DownloadAndInstall then refuses
  // the release.
  if (!ver.digestAlgo.empty() || !ver.digest.empty() || !ver.signatureAlgo.empty() || !ver.signature.empty())
    rel.verification = ver;
  return std::optional<UpdateRelease>(std::move(rel));
}

// Streams the artifact to `dst` chunk by chunk and reports progress after each chunk that `dst`
// accepted. The content is not verified here; the caller compares the digest.
Result<void> ManifestReader::Download(const Context& ctx, const UpdateRelease& rel, const WriteFunc& dst,
                                      const ProgressFunc& progress) {
  if (rel.metadata.empty()) return Fail(errors::New("endpoint: release missing metadata"));
  const std::string url = rel.artifactURL();
  if (url.empty()) return Fail(errors::New("endpoint: release metadata missing artifact URL"));
  auto request = http::Request::Get(url);
  request.headers.add("Accept", "application/octet-stream");
  for (const auto& [k, v] : headers_) request.headers.add(k, v);
  request.bodyLimit = 64 * 1024;  // an error page is read only this far
  int64_t written = 0, total = rel.artifact.size;
  request.onHeaders = [&](const http::Response& head) -> Result<void> {
    // The server's length is used only when the manifest gave no size, and only for progress; it
    // does not limit the download.
    if (total <= 0 && head.contentLength > 0) total = head.contentLength;
    return Ok();
  };
  // Separates errors raised in the sink, which are returned as they are, from transport errors,
  // which get a download prefix.
  bool sinkFailed = false;
  request.sink = [&](std::string_view bytes) -> Result<void> {
    // Counted before `dst` runs, so a chunk that crosses the recorded size is refused whole: with
    // a size of 100 and 90 received, a chunk of 20 never reaches `dst`.
    written += static_cast<int64_t>(bytes.size());
    // The artifact's recorded size bounds the download: more is never valid.
    if (rel.artifact.size > 0 && written > rel.artifact.size) {
      sinkFailed = true;
      return Fail(errors::Errorf("endpoint: download: artifact larger than {} bytes", rel.artifact.size));
    }
    if (auto r = dst(bytes); !r) {
      sinkFailed = true;
      return r;
    }
    if (progress) progress(written, total);
    return Ok();
  };
  auto resp = client_.Do(ctx, request);
  if (!resp) {
    if (sinkFailed) return Fail(resp.error());
    return Fail(errors::Wrapf(resp.error(), "endpoint: download: %w"));
  }
  if (resp->status < 200 || resp->status > 299)
    return Fail(errors::Errorf("endpoint: download: HTTP {}", resp->status));
  return Ok();
}

}  // namespace tavrel::updates
