// The bounded server over Boost.Beast and Asio: one loop thread runs every
// connection as a coroutine, each operation under an expiry; handlers'
// Finish and stream producers run on the worker pool while the
// connection's coroutine waits.
#include "net/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// TAVREL_HTTPD_TLS (set by the build): 1 where OpenSSL is linked; the
// Windows build has none and serves plain HTTP only.
#if TAVREL_HTTPD_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif

#include "base/strings.hpp"
#include "os/files.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "os/socket.hpp"

namespace tavrel::httpd {

bool BodyWriter::WriteFile(int fd, uint64_t offset, uint64_t length) {
  constexpr size_t kPiece = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, kPiece));
    const int64_t n = os::ReadAt(fd, buf.get(), want, static_cast<int64_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!Write(std::string_view(buf.get(), static_cast<size_t>(n)))) return false;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Whether the framing of a request's head is one this server reads
// right: a transfer coding, if any, is chunked alone on HTTP/1.1 (any other
// would leave its body to be read as the next request), and an HTTP/1.1
// request names exactly one Host.
template <class Fields>
bool framingAccepted(const bhttp::request_header<Fields>& h) {
  size_t codings = 0;
  bool chunkedOnly = true;
  for (auto [f, end] = h.equal_range(bhttp::field::transfer_encoding); f != end; ++f) {
    std::string_view v(f->value().data(), f->value().size());
    for (bool more = true; more;) {
      size_t comma = v.find(',');
      std::string_view c = trimSpace(v.substr(0, comma));
      more = comma != std::string_view::npos;
      if (more) v.remove_prefix(comma + 1);
      if (c.empty()) continue;
      ++codings;
      chunkedOnly = chunkedOnly && sameName(c, "chunked");
    }
  }
  if (h.count(bhttp::field::transfer_encoding) && (codings != 1 || !chunkedOnly || h.version() < 11)) return false;
  if (h.version() >= 11 && h.count(bhttp::field::host) != 1) return false;
  return true;
}

// Starts a thread whenever a job finds none idle, up to a cap; threads
// stay parked afterwards. Join runs what is queued to its end first.
class ElasticPool {
 public:
  explicit ElasticPool(size_t maxThreads) : max_(std::max<size_t>(1, maxThreads)) {}
  ~ElasticPool() { Join(); }

  void Post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_) threads_.emplace_back([this] { work(); });
    else cv_.notify_one();
  }

  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping with nothing left
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;  // what it holds goes before the thread parks
      lk.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The producer's side of one streamed answer, in one of two forms.
//
// Over plain TCP the producer writes to the socket itself, waiting in
// poll() while the socket's buffer is full: nothing is queued in user
// space and no byte is copied twice. The connection's coroutine meanwhile
// waits for `Finished` and starts no operation on the socket, so the two
// never use it at once. Stop and the I/O timeout end the wait.
//
// Over TLS, where the stream's state belongs to the loop, the producer
// appends to `filling` while it holds less than the bound; the loop swaps
// it out and writes it, so at most twice the bound is held. `wake` is
// touched on the loop only: the producer posts its cancellation when the
// loop said it waits (`loopWaiting`), and since that flag is set and the
// wait begun in one step of the loop, no wake-up is lost.
struct Pipe final : BodyWriter, std::enable_shared_from_this<Pipe> {
  Pipe(asio::io_context& io, size_t bound) : io(io), wake(io), bound(std::max<size_t>(1, bound)) {}

  bool Write(std::string_view piece) override { return fd >= 0 ? writeDirect(piece) : queue(piece); }

  bool WriteFile(int file, uint64_t offset, uint64_t count) override {
    // Chunked answers need their framing around every piece, and a socket
    // that is not non-blocking could hold the worker past Stop.
    if (fd < 0 || !length || !os::IsNonBlocking(fd)) return BodyWriter::WriteFile(file, offset, count);
    if (failed || halted->load(std::memory_order_relaxed)) return fail();
    if (sent + count > *length) return fail();  // more than announced
    while (count > 0) {
      if (halted->load(std::memory_order_relaxed)) return fail();
      uint64_t at = offset;
      const int64_t w = os::SendFromFile(fd, file, &at, static_cast<size_t>(std::min<uint64_t>(count, 1u << 30)));
      if (w < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        // A file the kernel cannot send from (some file systems): the rest
        // goes through a buffer.
        if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) return BodyWriter::WriteFile(file, offset, count);
        if (e != EAGAIN && e != EWOULDBLOCK) return fail();
        if (!waitWritable()) return fail();
        continue;
      }
      if (w == 0) return fail();  // the file ended before the range did
      offset += static_cast<uint64_t>(w);
      count -= static_cast<uint64_t>(w);
      sent += static_cast<uint64_t>(w);
    }
    return true;
  }

  void Finished(bool okay) {
    std::lock_guard lk(mu);
    finished = true;
    ok = okay;
    wakeLoop();
  }

  void Close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }

  // Under `mu`.
  void wakeLoop() {
    if (!loopWaiting) return;
    loopWaiting = false;
    asio::post(io, [self = shared_from_this()] { self->wake.cancel(); });
  }

  bool queue(std::string_view piece) {
    std::unique_lock lk(mu);
    while (!piece.empty()) {
      cv.wait(lk, [&] { return closed || filling.size() < bound; });
      if (closed) return false;
      const size_t n = std::min(piece.size(), bound - filling.size());
      filling.append(piece.data(), n);
      piece.remove_prefix(n);
      wakeLoop();
    }
    return !closed;
  }

  bool writeDirect(std::string_view piece) {
    if (failed || halted->load(std::memory_order_relaxed)) return fail();
    if (piece.empty()) return true;
    if (length && sent + piece.size() > *length) return fail();  // more than announced
    char head[24];
    os::Piece iov[3];
    int n = 0;
    if (!length) {
      int h = std::snprintf(head, sizeof head, "%zx\r\n", piece.size());
      iov[n++] = {head, static_cast<size_t>(h)};
    }
    iov[n++] = {piece.data(), piece.size()};
    if (!length) iov[n++] = {"\r\n", 2};
    if (!sendAll(iov, n)) return fail();
    sent += piece.size();
    return true;
  }

  // Every byte of `iov`, or false when the peer went, the socket took
  // nothing for the I/O timeout or the server stops.
  bool sendAll(os::Piece* iov, int n) {
    while (n > 0) {
      const int64_t w = os::SendPieces(fd, std::span<const os::Piece>(iov, static_cast<size_t>(n)));
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!waitWritable()) return false;
        continue;
      }
      auto done = static_cast<size_t>(w);
      while (n > 0 && done >= iov->size) {
        done -= iov->size;
        ++iov;
        --n;
      }
      if (n > 0) {
        iov->data = static_cast<const char*>(iov->data) + done;
        iov->size -= done;
      }
    }
    return true;
  }

  // Until the socket takes more; false when the peer went, it took nothing
  // for the I/O timeout or the server stops.
  bool waitWritable() {
    for (;;) {
      const os::WaitWritableResult r = os::WaitWritable(fd, stopFd, static_cast<int>(timeout.count()));
      if (r.ready < 0 && errno == EINTR) continue;
      if (r.ready <= 0 || r.stopped) return false;
      return r.writable;
    }
  }

  bool fail() {
    failed = true;
    return false;
  }

  asio::io_context& io;
  asio::steady_timer wake;
  const size_t bound;
  std::mutex mu;
  std::condition_variable cv;
  std::string filling;
  bool loopWaiting = false;
  bool closed = false;    // the connection ended or the server stops
  bool finished = false;  // the producer returned…
  bool ok = false;        // … true

  // The direct form: set before the producer starts, then its own until
  // `Finished`.
  int fd = -1;
  int stopFd = -1;  // readable once the server stops
  const std::atomic<bool>* halted = nullptr;  // set once the server stops
  std::chrono::milliseconds timeout{0};
  std::optional<uint64_t> length;  // else chunked
  uint64_t sent = 0;
  bool failed = false;
};

// An event that becomes readable, for good, when the server stops.
struct StopSignal {
  os::Handle fd = os::MakeEvent();
  ~StopSignal() {
    if (fd >= 0) os::CloseHandle(fd);
  }
  void Raise() {
    if (fd >= 0) os::RaiseEvent(fd);
  }
};

}  // namespace

bool Exchange::ClientGone() const {
  if (peerFd_ < 0) return false;
  return os::PeerHungUp(peerFd_);
}

std::string Request::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return {};
}

size_t Request::headerCount(std::string_view name) const {
  size_t n = 0;
  for (auto& [k, v] : headers) n += sameName(k, name);
  return n;
}

constexpr uint64_t kDrainBytes = 256 * 1024;

uint64_t RaiseDescriptorLimit() { return os::RaiseOpenHandleLimit(); }

std::pair<size_t, size_t> DefaultConnectionCaps(uint64_t descriptors) {
  const uint64_t reserve = std::clamp<uint64_t>(descriptors / 4, 256, 1024);
  const uint64_t total = std::min<uint64_t>(descriptors > reserve + 16 ? descriptors - reserve : 16, 16384);
  return {static_cast<size_t>(total), static_cast<size_t>(std::max<uint64_t>(1, total / 2))};
}

struct Server::Impl {
  ServerOptions opts;
  std::shared_ptr<Handler> handler;
  // Every open connection, on the loop thread only; declared before the
  // loop, whose coroutines drop their entries as they are destroyed. The
  // list is kept latest first: a connection moves to the front on each
  // byte from its client and when it begins to wait, so the idlest is the
  // one found first from the back.
  struct Conn {
    std::string addr;
    bool answering = false;
    std::function<void()> close;  // set once its coroutine runs
    std::shared_ptr<bool> shed = std::make_shared<bool>(false);
  };
  using ConnIt = std::list<Conn>::iterator;
  std::list<Conn> conns;
  std::unordered_map<std::string, size_t> connsFrom;
  size_t maxConns = 0, maxPerAddr = 0;
  // The TLS context outlives the loop, whose pending coroutines hold
  // streams over it; Stop destroys the loop (closing every connection)
  // once its thread and the workers ended.
#if TAVREL_HTTPD_TLS
  std::optional<asio::ssl::context> tls;
#endif
  std::optional<asio::io_context> loopContext{std::in_place, 1};
  asio::io_context& io = *loopContext;
  std::optional<tcp::acceptor> acceptorSlot{std::in_place, io};
  tcp::acceptor& acceptor = *acceptorSlot;
  std::unique_ptr<ElasticPool> workers;
  std::thread loop;
  int port = 0;
  std::once_flag stopOnce;
  // Every live stream, so that Stop can wake the producers that wait for
  // a slow socket; none is added once `stopping`.
  std::mutex pipesMu;
  std::unordered_set<std::shared_ptr<Pipe>> pipes;
  bool stopping = false;
  StopSignal stopSignal;
  std::atomic<bool> halted{false};
  // Requests handed to a worker whose answer is not written yet.
  std::atomic<int> answering{0};
  struct Answering {
    std::atomic<int>& n;
    explicit Answering(std::atomic<int>& n) : n(n) { ++n; }
    ~Answering() { --n; }
  };

  void dropConn(ConnIt it) {
    if (auto f = connsFrom.find(it->addr); f != connsFrom.end() && --f->second == 0) connsFrom.erase(f);
    conns.erase(it);
  }

  // Closes the idlest connection that is not being answered, among those
  // from `addr` when given; false when there is none.
  bool shedIdlest(const std::string* addr) {
    auto found = std::find_if(conns.rbegin(), conns.rend(),
                              [&](const Conn& c) { return !c.answering && (!addr || c.addr == *addr); });
    if (found == conns.rend()) return false;
    const ConnIt best = std::prev(found.base());
    *best->shed = true;
    auto close = std::move(best->close);
    dropConn(best);
    if (close) close();
    return true;
  }

  // Counts a new connection from `addr`, making room for it under the
  // caps; nullopt: it is refused.
  std::optional<ConnIt> addConn(const std::string& addr) {
    auto from = connsFrom.find(addr);
    if (from != connsFrom.end() && from->second >= maxPerAddr && !shedIdlest(&addr)) return std::nullopt;
    if (conns.size() >= maxConns && !shedIdlest(nullptr)) return std::nullopt;
    Conn c;
    c.addr = addr;
    conns.push_front(std::move(c));
    ++connsFrom[addr];
    return conns.begin();
  }

  std::shared_ptr<Pipe> openPipe() {
    auto p = std::make_shared<Pipe>(io, opts.limits.streamBuffer);
    std::lock_guard lk(pipesMu);
    if (stopping) p->closed = true;
    else pipes.insert(p);
    return p;
  }
  void closePipe(const std::shared_ptr<Pipe>& p) {
    p->Close();
    std::lock_guard lk(pipesMu);
    pipes.erase(p);
  }

  static bhttp::response<bhttp::empty_body> streamHead(const Response& res, unsigned version, bool keepAlive) {
    bhttp::response<bhttp::empty_body> r{static_cast<bhttp::status>(res.status), version};
    for (auto& [k, v] : res.headers) r.insert(k, v);
    if (!res.contentType.empty()) r.set(bhttp::field::content_type, res.contentType);
    r.keep_alive(keepAlive);
    if (res.streamLength) r.content_length(*res.streamLength);
    else r.chunked(true);
    return r;
  }

  // On a worker: writes a streamed answer to the plain socket `fd` while
  // its coroutine waits. False when the connection can take no further
  // request.
  bool streamDirect(Response& res, unsigned version, bool keepAlive, int fd) {
    auto pipe = openPipe();
    pipe->fd = fd;
    pipe->stopFd = stopSignal.fd;
    pipe->halted = &halted;
    pipe->timeout = opts.limits.ioTimeout;
    std::ostringstream head;
    head << streamHead(res, version, keepAlive).base();
    std::string text = std::move(head).str();
    os::Piece iov{text.data(), text.size()};
    bool whole = !halted.load() && pipe->sendAll(&iov, 1);
    if (whole) {
      pipe->length = res.streamLength;
      try {
        whole = res.stream(*pipe);
      } catch (const std::exception&) {
        whole = false;
      }
      whole = whole && !pipe->failed && (!res.streamLength || pipe->sent == *res.streamLength);
    }
    if (whole && !res.streamLength) {
      os::Piece last{"0\r\n\r\n", 5};
      whole = pipe->sendAll(&last, 1);
    }
    closePipe(pipe);
    return whole;
  }

  // Sends the head of a streamed answer, then what its producer writes.
  // False when the connection can take no further request.
  template <class Stream>
  asio::awaitable<bool> sendStream(Stream& stream, Response& res, unsigned version, bool keepAlive, bool head) {
    auto r = streamHead(res, version, keepAlive);
    const bool chunked = !res.streamLength;
    auto& lowest = beast::get_lowest_layer(stream);
    beast::error_code ec;
    bhttp::response_serializer<bhttp::empty_body> sr(r);
    lowest.expires_after(opts.limits.ioTimeout);
    co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    if (head) co_return true;

    auto pipe = openPipe();
    workers->Post([pipe, produce = std::move(res.stream)] {
      bool ok = false;
      try {
        ok = produce(*pipe);
      } catch (const std::exception&) {
      }
      pipe->Finished(ok);
    });
    std::string sending;
    uint64_t sent = 0;
    bool whole = false;
    for (;;) {
      bool done = false, ok = false;
      {
        std::lock_guard lk(pipe->mu);
        sending.clear();
        sending.swap(pipe->filling);
        done = pipe->finished;
        ok = pipe->ok;
        if (sending.empty() && !done) pipe->loopWaiting = true;
        pipe->cv.notify_all();
      }
      if (sending.empty()) {
        if (done) {
          whole = ok && (chunked || sent == *res.streamLength);
          break;
        }
        pipe->wake.expires_at(asio::steady_timer::time_point::max());
        co_await pipe->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // More than announced would corrupt the connection.
      if (!chunked && sent + sending.size() > *res.streamLength) break;
      lowest.expires_after(opts.limits.ioTimeout);
      if (chunked)
        co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(sending)),
                                   asio::redirect_error(asio::use_awaitable, ec));
      else
        co_await asio::async_write(stream, asio::buffer(sending), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      sent += sending.size();
    }
    closePipe(pipe);
    if (!whole) co_return false;
    if (chunked) {
      lowest.expires_after(opts.limits.ioTimeout);
      co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    co_return true;
  }

  template <class Stream>
  asio::awaitable<void> send(Stream& stream, Response& res, unsigned version, bool keepAlive, bool head = false) {
    bhttp::response<bhttp::string_body> r{static_cast<bhttp::status>(res.status), version};
    for (auto& [k, v] : res.headers) r.insert(k, v);
    if (!res.contentType.empty()) r.set(bhttp::field::content_type, res.contentType);
    r.keep_alive(keepAlive);
    // HEAD: the length GET would send, and no body.
    if (head) {
      r.content_length(res.body.size());
    } else {
      r.body() = std::move(res.body);
      r.prepare_payload();
    }
    beast::get_lowest_layer(stream).expires_after(opts.limits.ioTimeout);
    beast::error_code ec;
    co_await bhttp::async_write(stream, r, asio::redirect_error(asio::use_awaitable, ec));
  }

  template <class Stream>
  asio::awaitable<void> closeGracefully(Stream& stream, uint64_t drainBytes = kDrainBytes) {
    auto& lowest = beast::get_lowest_layer(stream);
    beast::error_code ec;
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      lowest.expires_after(std::chrono::seconds(1));
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Unread bytes would make the close a reset that could overtake the
    // answer; what is still coming is read and dropped, up to `drainBytes`
    // (a refused body: twice its route's limit, for clients that send all
    // of it before they read) and for a bounded time.
    char sink[16 * 1024];
    lowest.expires_after(drainBytes > kDrainBytes ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(500));
    for (uint64_t drained = 0; drained < drainBytes;) {
      drained += co_await lowest.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    lowest.close();
  }

  template <class Stream>
  asio::awaitable<void> session(Stream stream, std::string remote, ConnIt conn) {
    const Limits& lim = opts.limits;
    auto& lowest = beast::get_lowest_layer(stream);
    beast::error_code ec;
    // The entry in `conns` goes with this coroutine, unless it was shed
    // first (the entry is gone then and the socket closed).
    const std::shared_ptr<bool> shed = conn->shed;
    if (*shed) co_return;
    conn->close = [&lowest] { lowest.close(); };
    struct Drop {
      Impl& s;
      ConnIt it;
      const std::shared_ptr<bool>& shed;
      ~Drop() {
        if (!*shed) s.dropConn(it);
      }
    } drop{*this, conn, shed};
    // What the connection is doing, for the choice of the idlest.
    auto mark = [&](bool answering) {
      if (*shed) return;
      conn->answering = answering;
      conns.splice(conns.begin(), conns, conn);
    };
#if TAVREL_HTTPD_TLS
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      lowest.expires_after(lim.headerDeadline);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
#endif
    // The header block must fit; the buffer never grows past it and one
    // read more.
    beast::flat_buffer buf(lim.maxHeaderBytes + 64 * 1024);
    for (;;) {
      bhttp::request_parser<bhttp::buffer_body> p;
      p.header_limit(static_cast<std::uint32_t>(lim.maxHeaderBytes));
      p.body_limit(std::numeric_limits<std::uint64_t>::max());  // the route decides, below
      mark(false);
      lowest.expires_after(lim.headerDeadline);
      co_await bhttp::async_read_header(stream, buf, p, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
          Response r = handler->Refused(431);
          co_await send(stream, r, 11, false);
          co_await closeGracefully(stream);
        }
        co_return;
      }
      mark(false);
      auto& h = p.get();
      Request req;
      size_t lines = 0;
      for (auto& f : h) {
        if (++lines > lim.maxHeaderLines) break;
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      if (lines > lim.maxHeaderLines) {
        Response r = handler->Refused(431);
        co_await send(stream, r, h.version(), false);
        co_await closeGracefully(stream);
        co_return;
      }
      if (!framingAccepted(h)) {
        Response r = handler->Refused(400);
        co_await send(stream, r, h.version(), false);
        co_await closeGracefully(stream);
        co_return;
      }
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      req.path = req.target.substr(0, req.target.find('?'));
      req.remoteAddr = remote;
      if (auto cl = p.content_length()) req.contentLength = *cl;
      const bool hasBody = !p.is_done();
      const bool keepAlive = p.keep_alive();
      const unsigned version = h.version();
      const bool head = h.method() == bhttp::verb::head;

      uint64_t limit = 0;
      Response early;
      std::shared_ptr<Exchange> ex(handler->Begin(req, limit, early));
      if (!ex) {
        mark(true);
        const bool close = early.close || hasBody || !keepAlive;
        bool usable = true;
        if (early.stream) usable = co_await sendStream(stream, early, version, !close, head);
        else co_await send(stream, early, version, !close, head);
        if (!usable) {
          lowest.close();
          co_return;
        }
        if (close) {
          co_await closeGracefully(stream);
          co_return;
        }
        continue;
      }

      Exchange::Body body = Exchange::Body::Complete;
      if (hasBody && p.content_length() && *p.content_length() > limit) {
        body = Exchange::Body::TooLarge;
      } else if (hasBody) {
        if (auto e = h[bhttp::field::expect]; sameName(std::string_view(e.data(), e.size()), "100-continue")) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
          lowest.expires_after(lim.ioTimeout);
          co_await bhttp::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        // A refused body is still read (up to twice the limit) so that the
        // client takes the answer instead of a reset.
        std::vector<char> chunk(64 * 1024);
        uint64_t total = 0;
        bool feeding = true;
        const auto bodyStart = std::chrono::steady_clock::now();
        while (!p.is_done()) {
          h.body().data = chunk.data();
          h.body().size = chunk.size();
          // Each read within the I/O timeout, and the body as a whole on
          // pace with the minimum rate once its grace is spent.
          auto due = std::chrono::steady_clock::now() + lim.ioTimeout;
          if (lim.minBodyRate)
            due = std::min(due, bodyStart + lim.bodyGrace +
                                    std::chrono::milliseconds(total / lim.minBodyRate * 1000 +
                                                              total % lim.minBodyRate * 1000 / lim.minBodyRate));
          lowest.expires_at(due);
          co_await bhttp::async_read_some(stream, buf, p, asio::redirect_error(asio::use_awaitable, ec));
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) {
            if (body == Exchange::Body::Complete) body = Exchange::Body::Broken;
            break;
          }
          const size_t n = chunk.size() - h.body().size;
          total += n;
          if (n) mark(false);
          if (total > limit) {
            body = Exchange::Body::TooLarge;
            feeding = false;
            if (total > 2 * limit) break;
          }
          if (feeding && n) feeding = ex->Feed(std::string_view(chunk.data(), n));
        }
      }

      // Finish on a worker; the loop goes on with other connections. Over
      // plain TCP, a streamed answer is written by that worker as well
      // (head, body and last chunk), while this coroutine starts no
      // operation on the socket.
      auto res = std::make_shared<Response>();
      auto done = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
      auto direct = std::make_shared<std::optional<bool>>();  // whether a direct stream went out whole
      int directFd = -1;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
        if (!head && stopSignal.fd >= 0) directFd = lowest.socket().native_handle();
      const bool mustClose = body != Exchange::Body::Complete || !keepAlive;
      std::optional<Answering> answer(std::in_place, answering);
      const int peerFd = lowest.socket().native_handle();
      mark(true);
      workers->Post([ex, res, done, direct, directFd, peerFd, mustClose, version, body, this] {
        Server::watchPeer(*ex, peerFd);
        try {
          ex->Finish(body, *res);
        } catch (const std::exception&) {
          *res = handler->Refused(500);
        }
        Server::watchPeer(*ex, -1);
        if (res->stream && directFd >= 0) *direct = streamDirect(*res, version, !(res->close || mustClose), directFd);
        asio::post(io, [done] { done->cancel(); });
      });
      co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      const bool close = res->close || mustClose;
      bool usable = true;
      if (direct->has_value()) usable = **direct;
      else if (res->stream) usable = co_await sendStream(stream, *res, version, !close, head);
      else co_await send(stream, *res, version, !close, head);
      answer.reset();
      if (!usable) {
        lowest.close();
        co_return;
      }
      if (close) {
        mark(false);
        co_await closeGracefully(stream, body == Exchange::Body::TooLarge ? std::max(kDrainBytes, 2 * limit) : kDrainBytes);
        co_return;
      }
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        // Out of descriptors, most likely: accepting again at once would
        // spin; the header deadline frees some soon.
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      os::SetCloseOnExec(sock.native_handle());
      auto peer = sock.remote_endpoint(ec);
      std::string remote = ec ? std::string() : peer.address().to_string();
      auto conn = addConn(remote);
      if (!conn) continue;  // the socket closes as it goes
      sock.set_option(tcp::no_delay(true), ec);
#if TAVREL_HTTPD_TLS
      if (tls) {
        asio::co_spawn(io, session(beast::ssl_stream<beast::tcp_stream>(std::move(sock), *tls), std::move(remote), *conn),
                       asio::detached);
        continue;
      }
#endif
      asio::co_spawn(io, session(beast::tcp_stream(std::move(sock)), std::move(remote), *conn), asio::detached);
    }
  }
};

#if TAVREL_HTTPD_TLS
namespace {

// ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, strongest first.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

bool loadCertificate(asio::ssl::context& ctx, const std::string& certFile, const std::string& keyFile) {
  beast::error_code ec;
  ctx.use_certificate_chain_file(certFile, ec);
  if (!ec) ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  return !ec && SSL_CTX_check_private_key(ctx.native_handle()) == 1;
}

}  // namespace

bool CheckCertificate(const std::string& certFile, const std::string& keyFile) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  return loadCertificate(ctx, certFile, keyFile);
}
#else
bool CheckCertificate(const std::string&, const std::string&) { return false; }
#endif

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

int Server::Port() const { return impl_->port; }

Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts, std::shared_ptr<Handler> handler) {
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.opts = std::move(opts);
  s.handler = std::move(handler);
  beast::error_code ec;
  if (!s.opts.certFile.empty() || !s.opts.keyFile.empty()) {
#if !TAVREL_HTTPD_TLS
    return Fail(errors::New("this build serves plain HTTP only: no TLS certificate can be used"));
#else
    s.tls.emplace(asio::ssl::context::tls_server);
    s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // TLS 1.2 only with forward secrecy and an AEAD cipher, in our order
    // (TLS 1.3's suites are all of that kind).
    SSL_CTX_set_options(s.tls->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(s.tls->native_handle(), kTls12Ciphers) != 1)
      return Fail(errors::New("could not set the TLS 1.2 cipher list"));
    if (!loadCertificate(*s.tls, s.opts.certFile, s.opts.keyFile))
      return Fail(errors::Errorf("could not load certificate {} and key {}", s.opts.certFile, s.opts.keyFile));
#endif
  }
  auto addr = asio::ip::make_address(s.opts.host == "localhost" ? "127.0.0.1" : s.opts.host, ec);
  if (ec) {
    // A host name: its first address.
    tcp::resolver resolver(s.io);
    auto found = resolver.resolve(s.opts.host, "", ec);
    if (ec || found.empty()) return Fail(errors::Errorf("cannot listen on {}: {}", s.opts.host, ec.message()));
    addr = found.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(s.opts.port));
  s.acceptor.open(ep.protocol(), ec);
  // Children the program starts (a web view's processes, tools) must not
  // inherit the listening socket: they would keep the port taken.
  if (!ec) os::SetCloseOnExec(s.acceptor.native_handle());
  if (!ec && os::ListenExclusively(static_cast<uintptr_t>(s.acceptor.native_handle())) != 0)
    ec = beast::error_code(errno, boost::system::generic_category());
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(errors::Errorf("cannot listen on {} port {}: {}", s.opts.host, s.opts.port, ec.message()));
  s.port = s.acceptor.local_endpoint().port();
  {
    const uint64_t descriptors = os::OpenHandleLimit(1u << 20);
    auto [total, perAddress] = DefaultConnectionCaps(descriptors);
    s.maxConns = s.opts.limits.maxConnections ? s.opts.limits.maxConnections : total;
    s.maxPerAddr = std::min(s.maxConns, s.opts.limits.maxPerAddress ? s.opts.limits.maxPerAddress : perAddress);
  }
  size_t n = s.opts.limits.workers;
  if (!n) n = std::max<size_t>(8, 2 * std::thread::hardware_concurrency());
  s.workers = std::make_unique<ElasticPool>(n);
  asio::co_spawn(s.io, s.acceptLoop(), asio::detached);
  s.loop = std::thread([&s] { s.io.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Stop() {
  if (!impl_) return;
  std::call_once(impl_->stopOnce, [this] {
    Impl& s = *impl_;
    {
      std::lock_guard lk(s.pipesMu);
      s.stopping = true;
      s.halted = true;
      s.stopSignal.Raise();
      for (auto& p : s.pipes) p->Close();
      s.pipes.clear();
    }
    asio::post(s.io, [&s] {
      beast::error_code ec;
      s.acceptor.close(ec);
    });
    // A running Finish or producer ends first, while the loop still runs,
    // and the answers made by then get a moment to go out: a call that
    // asked for the stop (a restart) is still answered.
    if (s.workers) s.workers->Join();
    const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (s.answering.load() > 0 && std::chrono::steady_clock::now() < grace)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    s.io.stop();
    if (s.loop.joinable()) s.loop.join();
    s.acceptorSlot.reset();
    s.loopContext.reset();
  });
}

}  // namespace tavrel::httpd
