// The bridge between the page and the services: service calls by method ID,
// cancellation of a running call, the event stream, the embedded page and
// the media route, all on one HTTP server on a loopback address of its own.
//
// Services register `Method`s (usually through `Bind`); the server decodes
// `POST /api/call/{id}` bodies (a JSON array), checks the argument count,
// runs the method on a worker thread with a context that is cancelled by
// `POST /api/cancel/{callID}` or by Stop, and answers with the method's
// result text (200), its error text (422) or the count/decoding error (400).
//
// Thread safety: Register before Start; Emit from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/emitter.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "bridge/address.hpp"
#include "bridge/schema.hpp"

namespace tavrel::bridge {

// 32-bit FNV-1a of "main.<service>.<method>".
constexpr uint32_t MethodID(std::string_view service, std::string_view method) {
  uint32_t h = 2166136261u;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
  };
  mix("main.");
  mix(service);
  mix(".");
  mix(method);
  return h;
}

// One bound method. `call` receives the call's context and the decoded
// argument array, whose length the server has already checked against
// `argc` (a mismatch answers 400 with "%s expects %d arguments, got %d");
// it returns the JSON text of the result ("null" for none). An error that
// wraps ErrBadArguments is answered with status 400; any other with 422.
struct Method {
  std::string service;
  std::string name;
  size_t argc = 0;
  std::function<Result<std::string>(const Context&, const json::Array&)> call;
  // The argument and result types for the page contract (schema.hpp);
  // set by BindTyped, null for a method built by hand.
  schema::MethodDescriber describe = nullptr;

  uint32_t id() const { return MethodID(service, name); }
  std::string qualified() const { return "main." + service + "." + name; }
};

// Marks an argument decoding failure so the server answers 400 for it.
inline const Error ErrBadArguments = errors::New("shell: undecodable arguments");

namespace detail {
template <class Tuple, size_t... I>
Result<Tuple> decodeArgs(const json::Array& args, std::index_sequence<I...>) {
  Tuple out;
  std::optional<Error> err;
  (
      [&] {
        if (err) return;
        auto v = json::FromValue<std::tuple_element_t<I, Tuple>>(args[I]);
        if (!v) {
          err = errors::Wrap(ErrBadArguments, fmt::format("argument {}: {}", I + 1, v.error().message()));
          return;
        }
        std::get<I>(out) = std::move(*v);
      }(),
      ...);
  if (err) return Fail(*err);
  return out;
}
}  // namespace detail

// Binds a callable `Result<R>(const Context&, A...)` as a method: each
// argument is decoded with the JSON codec, the result encoded with it
// (`Result<void>` answers "null"). Example:
//
//   BindTyped<void, std::string>("StoreService", "SetVideo",
//       [&](const Context& ctx, std::string path) -> Result<void> { … });
template <class R, class... A, class F>
Method BindTyped(std::string service, std::string name, F fn) {
  Method m;
  m.service = std::move(service);
  m.name = std::move(name);
  m.argc = sizeof...(A);
  m.describe = &schema::DescribeMethod<R, A...>;
  m.call = [fn = std::move(fn)](const Context& ctx, const json::Array& args) -> Result<std::string> {
    using Tuple = std::tuple<A...>;
    auto decoded = TRY(detail::decodeArgs<Tuple>(args, std::index_sequence_for<A...>{}));
    if constexpr (std::is_void_v<R>) {
      TRY(std::apply([&](auto&&... a) { return fn(ctx, std::move(a)...); }, std::move(decoded)));
      return std::string("null");
    } else {
      R r = TRY(std::apply([&](auto&&... a) { return fn(ctx, std::move(a)...); }, std::move(decoded)));
      return json::Marshal(r);
    }
  };
  return m;
}

// The answer of the media route for one request.
struct MediaRequest {
  std::string method;  // "GET", "HEAD", …
  std::string path;    // the URL path, percent-decoded, starting with "/media/"
  std::multimap<std::string, std::string> headers;  // names as sent; compare case-insensitively
};
struct MediaResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: either whole, or produced in pieces by `stream`, which
  // writes bytes through `sink` and ranges of an open file through
  // `fileSink` (fd, offset, length; the kernel may copy those itself), and
  // returns false to stop early. Either sink returns false when the client
  // went away.
  std::string body;
  using ByteSink = std::function<bool(const char*, size_t)>;
  using FileSink = std::function<bool(int fd, uint64_t offset, uint64_t length)>;
  std::function<bool(const ByteSink& sink, const FileSink& fileSink)> stream;
  uint64_t streamLength = 0;  // the Content-Length when `stream` is set
};
using MediaHandler = std::function<MediaResponse(const MediaRequest&)>;

// One embedded file of the page.
struct Asset {
  std::string_view path;  // "/index.html", "/assets/app.js", …
  std::string_view contentType;
  std::string_view data;
  // The same bytes made at build time with gzip and with Brotli; empty when
  // the build made no such form (a form must be smaller than `data`).
  // `SelectEncoding` (shell/assets.hpp) picks one for a request.
  std::string_view gzip{};
  std::string_view brotli{};
};

struct ServerOptions {
  std::vector<Asset> assets;  // "/index.html" answers every in-page route
  MediaHandler media;         // may be empty: "/media/" then answers 404
  uint16_t port = 0;          // 0 picks a free port
  // With `port` 0: tried first, and a free port picked when it is taken.
  // The window asks for its last port, so the page's origin (and with it
  // its stored language) stays the same from one start to the next.
  uint16_t preferredPort = 0;
  // The loopback address to listen on; empty: this user's own
  // (`OwnLoopbackAddress`), or 127.0.0.1 where that cannot be bound.
  std::string host;

  // Connection threads are started on demand up to this many, so a call
  // that blocks (a dialog, a sign-in) never holds up events or media.
  size_t maxThreads = 256;
  // An event subscriber whose unsent events exceed either limit is
  // disconnected; it re-reads snapshots when it reconnects.
  size_t subscriberQueueLimit = 4096;
  size_t subscriberByteLimit = 32u << 20;
  // Interval of the comment line that keeps an idle event stream open.
  std::chrono::milliseconds keepAliveInterval{15000};
  // Largest accepted call body, refused before it is read when declared
  // larger. The largest real one, a 20 000-cue clip edit or script, is a
  // few MiB; the JSON tree of a body takes many times its size.
  size_t maxBodyBytes = 8u << 20;
};

class Server final : public Emitter {
 public:
  // Binds the loopback address (see `ServerOptions::host`) and starts
  // serving; makes the launch token.
  static Result<std::unique_ptr<Server>> Start(ServerOptions opts, std::vector<Method> methods);
  ~Server() override;

  uint16_t Port() const;
  // The address it listens on, as "127.a.b.c".
  std::string Address() const;
  // "http://ADDRESS:PORT/?token=T". Never log it.
  std::string EntryURL() const;
  // The launch token, for the `X-Tavrel-Token` header of tests and tools.
  std::string Token() const;
  // The name of the cookie the entry URL sets ("tavrel_token_PORT": one
  // per port, so side-by-side instances do not overwrite each other).
  std::string CookieName() const;

  void Emit(std::string_view topic, std::string payloadJson) override;

  // Cancels every running call, closes event streams and stops serving.
  // Safe to call more than once.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A file or folder dialog's request: a single-selection open dialog that
// allows creating folders, or with `save` a save dialog for one file that
// asks before replacing an existing one.
struct DialogFilter {
  std::string DisplayName;
  std::string Pattern;  // several glob patterns separated by ";"
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("DisplayName", s.DisplayName);
    v("Pattern", s.Pattern);
  }
};
struct DialogOptions {
  std::string title;
  std::string startFolder;  // may be empty
  bool folders = false;     // choose a folder instead of a file
  std::vector<DialogFilter> filters;
  bool save = false;     // a save dialog (files only)
  // Save dialogs: the name offered at first. Both new fields carry default
  // initializers, so that brace-initialised options of four fields stay
  // free of missing-initializer warnings.
  std::string fileName = {};
};

// The application as the services see it: dialogs and window operations.
// Every method may be called from any thread; window operations run on the
// toolkit's main loop and do nothing without a window.
class Application {
 public:
  virtual ~Application() = default;
  // The chosen path, or "" when cancelled. A save dialog's path may name
  // a file that does not exist yet.
  virtual Result<std::string> OpenDialog(const Context& ctx, const DialogOptions& opts) = 0;
  virtual void Minimise() = 0;
  virtual void Maximise() = 0;
  virtual void Close() = 0;
};

}  // namespace tavrel::bridge
