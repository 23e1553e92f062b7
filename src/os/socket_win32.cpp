// Sockets on Windows (the numeric address forms are address.cpp). The rest
// of socket.hpp has other homes on Windows and fails here with ENOSYS
// (the callers have a path without it):
// - the single-instance guard's local socket: Windows names it a named
//   pipe in the desktop layer, not a Unix-domain socket file;
// - the web server's direct sends (gathered sends, sends from a file, the
//   stop event): IsNonBlocking says false, so the server writes through
//   Asio's buffered path, which works on every platform.
#include <winsock2.h>

#include <cerrno>
#include <cstring>

#include "os/socket.hpp"
#include "os/win32.hpp"

namespace tavrel::os {
namespace {
int unsupported() {
  errno = ENOSYS;
  return -1;
}
}  // namespace

int ListenLocal(const std::string&, int, Handle*) { return unsupported(); }
int ConnectLocal(const std::string&, Handle*) { return unsupported(); }
Handle Accept(Handle) { return unsupported(); }
int64_t Send(Handle, const void*, size_t) { return unsupported(); }
bool IsNonBlocking(Handle) { return false; }
// Sockets are made inheritable (socket, WSASocketW without
// WSA_FLAG_NO_HANDLE_INHERIT, as Asio makes them): a child started by code
// that passes on every inheritable handle would hold them, keeping a port
// taken and the socket's pending operations unfinished after this program
// closed it. `h` is the SOCKET as the server hands it; handles fit in 32
// bits.
void SetCloseOnExec(Handle h) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)), HANDLE_FLAG_INHERIT, 0);
}

int ListenExclusively(uintptr_t sock) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) == 0)
    return 0;
  return win32::Fail(static_cast<DWORD>(::WSAGetLastError()));
}
int64_t SendPieces(Handle, std::span<const Piece>) { return unsupported(); }
int64_t SendFromFile(Handle, Handle, uint64_t*, size_t) { return unsupported(); }
WaitWritableResult WaitWritable(Handle, Handle, int) {
  WaitWritableResult r;
  r.ready = unsupported();
  return r;
}
bool PeerHungUp(Handle) { return false; }
Handle MakeEvent() { return unsupported(); }
void RaiseEvent(Handle) {}

}  // namespace tavrel::os
