// Sockets the program uses below its network libraries: the local
// (Unix-domain) stream socket of the single-instance guard, the pieces of
// the web server that Asio does not cover (send from a file, gathered
// sends, readiness with a stop event, the peer's hang-up), and the
// numeric address forms.
//
// Handles and errors as in os/pipe.hpp (-1 with errno); every socket is closed on
// exec and no send raises SIGPIPE.
//
// Thread safety: any thread; a socket is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "os/pipe.hpp"

namespace tavrel::os {

// ---- local stream sockets

// Binds and listens on the local socket `path` (a path too long for the
// system's address is reached through its folder, held open meanwhile):
// 0 with `*out` set, or -1 with errno.
int ListenLocal(const std::string& path, int backlog, Handle* out);
// Connects to the local socket `path`: 0 with `*out` set, or -1 with
// errno.
int ConnectLocal(const std::string& path, Handle* out);
// The next connection on `listening`, or -1 with errno.
Handle Accept(Handle listening);
// Sends up to `n` bytes: the count, or -1 with errno.
int64_t Send(Handle sock, const void* buf, size_t n);

// ---- the server's sockets

// Whether `h` is in non-blocking mode.
bool IsNonBlocking(Handle h);
// Marks `h` closed on exec.
void SetCloseOnExec(Handle h);
// Readies the listening socket `sock` (the system's own handle: a
// descriptor, or a Windows SOCKET) to bind an address no other socket may
// share: on Linux SO_REUSEADDR, which lets a restart bind over connections
// still in TIME_WAIT and never lets two sockets listen on one port; on
// Windows SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there would let any
// other program bind the same port and take connections. 0, or -1 with
// errno.
int ListenExclusively(uintptr_t sock);

// One piece of a gathered send.
struct Piece {
  const void* data;
  size_t size;
};
// Sends `pieces` (at most 8) in order without blocking: the bytes sent, or
// -1 with errno (EAGAIN when the socket takes nothing now).
int64_t SendPieces(Handle sock, std::span<const Piece> pieces);
// Sends up to `n` bytes of `file` from `*offset` (advanced by what was
// sent): the count, or -1 with errno.
int64_t SendFromFile(Handle sock, Handle file, uint64_t* offset, size_t n);

struct WaitWritableResult {
  int ready = 0;         // handles ready: 0 on timeout, -1 with errno
  bool writable = false;  // the socket takes more
  bool stopped = false;   // `stop` became readable
};
// Waits up to `timeoutMs` until `sock` takes more, fails or hangs up, or
// `stop` becomes readable.
WaitWritableResult WaitWritable(Handle sock, Handle stop, int timeoutMs);

// Whether the peer of `sock` has hung up or the socket failed, without
// waiting.
bool PeerHungUp(Handle sock);

// An event handle that becomes readable, for good, once raised (an
// eventfd): the handle, or -1 with errno.
Handle MakeEvent();
void RaiseEvent(Handle event);

// ---- numeric addresses

// The address of "127.0.0.1"-style text, or false.
bool ParseIPv4(const std::string& text, std::array<uint8_t, 4>* out);
// The address of "::1"-style text (no brackets, no zone), or false.
bool ParseIPv6(const std::string& text, std::array<uint8_t, 16>* out);

}  // namespace tavrel::os
