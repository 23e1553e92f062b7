#include "net/http_client.hpp"

#include <curl/curl.h>
// TAVREL_HTTP_SCHANNEL (set by the Windows build): libcurl over Schannel,
// where extra CAs are handed over as PEM text; elsewhere libcurl over
// OpenSSL, whose trust store they are added to.
#if !TAVREL_HTTP_SCHANNEL
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace tavrel::http {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trimWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

Error transportError(std::string_view method, std::string_view url, CURLcode code, const char* errbuf) {
  std::string detail = (errbuf && *errbuf) ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  std::string msg = fmt::format("{} \"{}\": {}", method, url, detail);
  return errors::WithPayload(std::move(msg), TransportError{static_cast<int>(code), detail}, &ErrTransport);
}

#if TAVREL_HTTP_SCHANNEL
// The PEM text of an extra CA file. Schannel verifies against these
// certificates instead of the system store.
struct CertList {
  std::string pem;
};

Result<std::shared_ptr<CertList>> loadCAFile(const std::string& path) {
  auto list = std::make_shared<CertList>();
  // Through the platform room: the C runtime's fopen would read a UTF-8
  // path in the ANSI code page.
  auto text = fs::readFile(path);
  if (!text) return Fail(errors::Errorf("http: reading CA file {}: {}", path, text.error().message()));
  if (text->size() > (4u << 20)) return Fail(errors::Errorf("http: reading CA file {}: too large", path));
  list->pem = std::move(*text);
  if (list->pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return Fail(errors::Errorf("http: reading CA file {}: no certificates", path));
  return list;
}
#else
// Releases the X509 certificates of an extra CA file.
struct CertList {
  std::vector<X509*> certs;
  ~CertList() {
    for (X509* c : certs) X509_free(c);
  }
};

Result<std::shared_ptr<CertList>> loadCAFile(const std::string& path) {
  auto list = std::make_shared<CertList>();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(errors::Errorf("http: reading CA file {}: {}", path, std::strerror(errno)));
  for (;;) {
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    if (!c) break;
    list->certs.push_back(c);
  }
  std::fclose(f);
  ERR_clear_error();  // the end of the file shows up as a PEM error
  if (list->certs.empty()) return Fail(errors::Errorf("http: reading CA file {}: no certificates", path));
  return list;
}

// Adds the extra CA certificates to the trust store libcurl has set up
// (system store already loaded).
CURLcode sslContextAddCAs(CURL*, void* sslctx, void* userptr) {
  auto* list = static_cast<CertList*>(userptr);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (X509* c : list->certs) X509_STORE_add_cert(store, c);  // a duplicate is harmless
  ERR_clear_error();
  return CURLE_OK;
}
#endif

// State shared between Do and the context's cancellation callback: the
// callback may run on another thread while Do tears the multi handle down.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

// Per-request state handed to libcurl's callbacks.
struct Hop {
  const Request* req = nullptr;
  BodyStream* stream = nullptr;
  Response* resp = nullptr;
  bool followRedirects = false;
  int64_t limit = -1;

  // The header block being read (1xx blocks are skipped).
  int blockStatus = 0;
  Headers blockHeaders;
  bool headersDone = false;
  bool discard = false;  // a redirect to be followed: its body is dropped
  bool toSink = false;
  bool truncated = false;
  std::optional<Error> cbError;
  CURL* easy = nullptr;
  Progress last;
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* userp) {
  auto* h = static_cast<Hop*>(userp);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (h->headersDone) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    h->blockHeaders.clear();
    h->blockStatus = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) h->blockStatus = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  std::string_view t = trimWS(line);
  if (t.empty()) {
    if (h->blockStatus >= 100 && h->blockStatus < 200) return len;  // interim response
    h->headersDone = true;
    const int status = h->blockStatus;
    if (h->followRedirects && status >= 300 && status < 400 && h->blockHeaders.has("Location")) {
      h->discard = true;
      return len;
    }
    Response* r = h->resp;
    r->status = status;
    r->headers = h->blockHeaders;
    curl_off_t cl = -1;
    if (curl_easy_getinfo(h->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) != CURLE_OK) cl = -1;
    r->contentLength = cl;
    h->toSink = h->req->sink && status >= 200 && status < 300;
    if (h->req->onHeaders) {
      auto res = h->req->onHeaders(*r);
      if (!res) {
        h->cbError = res.error();
        return 0;
      }
    }
    return len;
  }
  auto colon = t.find(':');
  if (colon != std::string_view::npos) {
    h->blockHeaders.add(std::string(trimWS(t.substr(0, colon))), std::string(trimWS(t.substr(colon + 1))));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* h = static_cast<Hop*>(userp);
  const size_t len = size * n;
  if (h->discard) return len;
  if (h->toSink) {
    auto res = h->req->sink(std::string_view(data, len));
    if (!res) {
      h->cbError = res.error();
      return 0;
    }
    return len;
  }
  std::string& body = h->resp->body;
  if (h->limit >= 0 && static_cast<int64_t>(body.size() + len) > h->limit) {
    body.append(data, static_cast<size_t>(h->limit - static_cast<int64_t>(body.size())));
    h->truncated = true;
    return 0;  // stops the transfer
  }
  body.append(data, len);
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* userp) {
  auto* h = static_cast<Hop*>(userp);
  auto res = h->stream->read(buf, size * n);
  if (!res) {
    h->cbError = res.error();
    return CURL_READFUNC_ABORT;
  }
  return *res;
}

int onSeek(void* userp, curl_off_t offset, int origin) {
  auto* h = static_cast<Hop*>(userp);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  auto res = h->stream->rewind();
  if (!res) {
    h->cbError = res.error();
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

int onXfer(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* h = static_cast<Hop*>(userp);
  if (!h->req->onProgress || h->discard) return 0;
  Progress p;
  p.downloaded = dlnow;
  p.downloadTotal = h->headersDone ? h->resp->contentLength : (dltotal > 0 ? dltotal : -1);
  p.uploaded = ulnow;
  p.uploadTotal = h->stream ? h->stream->length : (ultotal > 0 ? ultotal : -1);
  if (p.downloaded == h->last.downloaded && p.uploaded == h->last.uploaded &&
      p.downloadTotal == h->last.downloadTotal && p.uploadTotal == h->last.uploadTotal)
    return 0;
  h->last = p;
  h->req->onProgress(p);
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// Raw path of an absolute URL as written: from the end of the authority
// to the query or fragment ("" when none).
std::string rawPath(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return {};
  std::string_view rest = url.substr(p + 3);
  auto a = rest.find_first_of("/?#");
  if (a == std::string_view::npos || rest[a] != '/') return {};
  rest = rest.substr(a);
  auto e = rest.find_first_of("?#");
  return std::string(rest.substr(0, e));
}

Result<void> checkScheme(const Options& opt, std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  std::string s = lowerASCII(u->scheme);
  if (s == "https") return Ok();
  if (s == "http" && opt.allowHTTP) return Ok();
  if (s == "http") return Fail(errors::Wrapf(ErrBadURL, "http: plain HTTP is not allowed: {}", url));
  return Fail(errors::Wrapf(ErrBadURL, "http: unsupported scheme {}", u->scheme));
}

}  // namespace

// ---- Headers ----

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return equalFoldASCII(kv.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (equalFoldASCII(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (equalFoldASCII(k, name)) out.push_back(v);
  return out;
}

// ---- Client ----

// Connections. libcurl 7.88 cannot share one connection cache between
// transfers running on different threads at once (its share interface
// locks the cache's lists, not the connections: CURL_LOCK_DATA_CONNECT is
// documented as unsupported across concurrent threads). So connections are
// never shared: each exchange borrows a multi handle, with the connections
// that handle keeps, for itself alone, and gives it back when done; a later
// exchange on any thread reuses those connections. Only the name and TLS
// session caches, which libcurl does lock as a whole, live in the share
// handle.
struct Client::Impl {
  // Multi handles kept while idle; more idle ones than this are closed.
  static constexpr size_t kMaxIdleMultis = 8;

  Options opt;
  std::shared_ptr<CertList> cas;
  std::optional<Error> setupError;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idleMu;
  std::vector<CURLM*> idle;  // guarded by idleMu; no transfer attached

  explicit Impl(Options o) : opt(std::move(o)) {
    globalInit();
    if (!opt.caFile.empty()) {
      auto l = loadCAFile(opt.caFile);
      if (l)
        cas = *l;
      else
        setupError = l.error();
    }
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Impl() {
    // The multi handles close their connections first: those hold TLS
    // sessions and name entries of the share.
    for (CURLM* m : idle) curl_multi_cleanup(m);
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->locks[static_cast<size_t>(data)].unlock();
  }

  // A multi handle for one exchange, owned by the caller until given back;
  // null when libcurl cannot make one.
  CURLM* takeMulti() {
    {
      std::lock_guard l(idleMu);
      if (!idle.empty()) {
        CURLM* m = idle.back();  // the most recently used: its connections are the freshest
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  // Back for reuse, with no transfer attached; `reusable` false closes it
  // with its connections (after a failure of libcurl's multi interface).
  void giveMulti(CURLM* m, bool reusable) {
    if (reusable) {
      std::lock_guard l(idleMu);
      if (idle.size() < kMaxIdleMultis) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

Client::Client() : Client(Options{}) {}
Client::Client(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;

const Options& Client::options() const { return impl_->opt; }

Result<Response> Client::Do(const Context& ctx, const Request& reqIn) const {
  std::shared_ptr<Impl> impl = impl_;
  const Options& opt = impl->opt;
  if (impl->setupError) return Fail(*impl->setupError);
  if (auto err = ctx.Err()) return Fail(*err);
  if (reqIn.body && reqIn.stream) return Fail(errors::New("http: request has both a body and a stream"));
  if (reqIn.stream && (reqIn.stream->length < 0 || !reqIn.stream->read || !reqIn.stream->rewind))
    return Fail(errors::New("http: streamed body needs a length, rewind and read"));

  using Clock = std::chrono::steady_clock;
  const bool hasDeadline = opt.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + opt.timeout;

  // The request as it is sent on the current hop (redirects change it).
  Request req = reqIn;
  // A whole body is sent through the same reader path as a stream.
  auto wholeBody = std::make_shared<std::string>();
  auto wholePos = std::make_shared<size_t>(0);
  auto toStream = [&](std::string data) {
    *wholeBody = std::move(data);
    *wholePos = 0;
    auto s = std::make_shared<BodyStream>();
    s->length = static_cast<int64_t>(wholeBody->size());
    s->rewind = [wholePos]() -> Result<void> {
      *wholePos = 0;
      return Ok();
    };
    s->read = [wholeBody, wholePos](char* buf, size_t n) -> Result<size_t> {
      size_t k = std::min(n, wholeBody->size() - *wholePos);
      std::memcpy(buf, wholeBody->data() + *wholePos, k);
      *wholePos += k;
      return k;
    };
    return s;
  };
  if (req.body) {
    req.stream = toStream(std::move(*req.body));
    req.body.reset();
  }

  Response resp;
  for (int hop = 1;; ++hop) {
    TRY(checkScheme(opt, req.url));
    resp = Response{};
    resp.url = req.url;
    resp.requests = hop;

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Fail(errors::New("http: cannot create a transfer"));
    CURL* e = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};

    Hop h;
    h.req = &req;
    h.stream = req.stream.get();
    h.resp = &resp;
    h.followRedirects = opt.redirects.mode == RedirectMode::Follow;
    h.limit = req.bodyLimit;
    h.easy = e;

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, opt.allowHTTP ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opt.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opt.userAgent.c_str());
    if (impl->share) curl_easy_setopt(e, CURLOPT_SHARE, impl->share);
    if (impl->cas) {
#if TAVREL_HTTP_SCHANNEL
      curl_blob blob{impl->cas->pem.data(), impl->cas->pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
#else
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &sslContextAddCAs);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, impl->cas.get());
      // The extra CAs are added to the store libcurl built for this
      // connection; a cached store must not be reused elsewhere.
      curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    }
    if (opt.connectTimeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connectTimeout.count()));
    if (hasDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 1) left = 1;
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &h);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &h);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onXfer);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &h);

    const std::string method = req.method.empty() ? "GET" : req.method;
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.stream) {
      TRY(req.stream->rewind());
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.stream->length));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &h);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &h);
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    } else if (method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    std::unique_ptr<curl_slist, SlistDeleter> hdrs;
    auto addHeader = [&](const std::string& line) {
      curl_slist* n = curl_slist_append(hdrs.get(), line.c_str());
      if (n) {
        (void)hdrs.release();
        hdrs.reset(n);
      }
    };
    for (const auto& [k, v] : req.headers.items()) {
      // Header names and values never carry line breaks onto the wire.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
        return Fail(errors::Errorf("http: invalid header {:?}", k));
      addHeader(v.empty() ? k + ";" : k + ": " + v);
    }
    addHeader("Expect:");
    if ((req.stream || method == "POST") && !req.headers.has("Content-Type")) addHeader("Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs.get());

    // Run the transfer on a multi handle of its own (borrowed with its
    // connections, see Impl) so that a cancelled context can wake the wait
    // at once.
    CURLM* multi = impl->takeMulti();
    if (!multi) return Fail(errors::New("http: cannot create a transfer"));
    curl_multi_add_handle(multi, e);
    auto waker = std::make_shared<Waker>();
    waker->multi = multi;
    auto unregister = ctx.AfterFunc([waker] {
      std::lock_guard lock(waker->mu);
      if (waker->multi) curl_multi_wakeup(waker->multi);
    });

    CURLcode code = CURLE_OK;
    bool finished = false;
    std::optional<Error> multiErr;
    while (!ctx.Done()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multiErr = errors::Errorf("http: {}", curl_multi_strerror(mc));
        break;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          code = m->data.result;
          finished = true;
        }
      }
      if (finished) break;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multiErr = errors::Errorf("http: {}", curl_multi_strerror(mc));
        break;
      }
    }
    unregister();
    {
      std::lock_guard lock(waker->mu);
      waker->multi = nullptr;
    }
    curl_multi_remove_handle(multi, e);
    impl->giveMulti(multi, !multiErr);

    if (!finished) {
      if (auto err = ctx.Err()) return Fail(*err);
      if (multiErr) return Fail(*multiErr);
      return Fail(errors::New("http: transfer ended early"));
    }
    if (h.cbError) return Fail(*h.cbError);
    if (code != CURLE_OK && !(h.truncated && code == CURLE_WRITE_ERROR)) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(transportError(method, req.url, code, errbuf));
    }
    resp.truncated = h.truncated;

    if (!h.discard) {
      if (!h.headersDone) {
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        resp.status = static_cast<int>(status);
        resp.headers = h.blockHeaders;
      }
      return resp;
    }

    // A redirect to follow.
    char* target = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) {
      // An unusable Location: hand the 3xx back as it is.
      resp.status = h.blockStatus;
      resp.headers = h.blockHeaders;
      return resp;
    }
    std::string next = target;
    if (opt.redirects.check) TRY(opt.redirects.check(next, hop));
    if (hop >= opt.redirects.maxRequests)
      return Fail(errors::Wrapf(ErrTooManyRedirects, "http: stopped after {} redirects", hop));

    const int status = h.blockStatus;
    if ((status == 301 || status == 302 || status == 303) && method != "HEAD" && method != "GET") {
      req.method = "GET";
      req.stream.reset();
      req.headers.remove("Content-Type");
      req.headers.remove("Content-Length");
    }
    auto from = ParseURL(req.url);
    auto to = ParseURL(next);
    if (!from || !to || lowerASCII(from->hostPort()) != lowerASCII(to->hostPort()) || lowerASCII(from->scheme) != lowerASCII(to->scheme)) {
      req.headers.remove("Authorization");
      req.headers.remove("Cookie");
    }
    req.url = std::move(next);
  }
}

Result<Response> Get(const Context& ctx, const Client& client, std::string url, int64_t bodyLimit) {
  Request r;
  r.url = std::move(url);
  r.bodyLimit = bodyLimit;
  return client.Do(ctx, r);
}

bool IsCertificateFailure(const Error& err) {
  const TransportError* t = errors::As<TransportError>(err);
  if (!t) return false;
  switch (static_cast<CURLcode>(t->curlCode)) {
    case CURLE_PEER_FAILED_VERIFICATION:  // chain or host name (CURLE_SSL_CACERT in older curl)
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

bool IsTimeout(const Error& err) {
  const TransportError* t = errors::As<TransportError>(err);
  return t && static_cast<CURLcode>(t->curlCode) == CURLE_OPERATION_TIMEDOUT;
}

std::string DevCAFile(bool devBuild) {
  if (!devBuild) return {};
  const char* v = std::getenv("TAVREL_CA_FILE");
  return v ? std::string(v) : std::string();
}

// ---- URLs ----

std::string URL::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

namespace {
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
std::string part(CURLU* u, CURLUPart p) {
  char* s = nullptr;
  if (curl_url_get(u, p, &s, 0) != CURLUE_OK || !s) return {};
  std::string out = s;
  curl_free(s);
  return out;
}
}  // namespace

Result<URL> ParseURL(std::string_view text) {
  globalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail(errors::New("http: out of memory"));
  std::string s(text);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK)
    return Fail(errors::Wrapf(ErrBadURL, "http: invalid URL {:?}: {}", s, curl_url_strerror(rc)));
  URL out;
  out.scheme = part(u.get(), CURLUPART_SCHEME);
  out.user = part(u.get(), CURLUPART_USER);
  out.password = part(u.get(), CURLUPART_PASSWORD);
  out.host = part(u.get(), CURLUPART_HOST);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = part(u.get(), CURLUPART_PORT);
  out.path = rawPath(s);
  out.query = part(u.get(), CURLUPART_QUERY);
  out.fragment = part(u.get(), CURLUPART_FRAGMENT);
  return out;
}

Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  globalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail(errors::New("http: out of memory"));
  std::string b(base), r(ref);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return Fail(errors::Wrapf(ErrBadURL, "http: invalid URL {:?}: {}", b, curl_url_strerror(rc)));
  rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return Fail(errors::Wrapf(ErrBadURL, "http: invalid URL {:?}: {}", r, curl_url_strerror(rc)));
  return part(u.get(), CURLUPART_URL);
}

std::string EscapeComponent(std::string_view s) { return percentEncode(s, "-._~"); }

}  // namespace tavrel::http
