// Whether a descriptor is a connection to the X server (see x11.hpp): its socket's peer is the
// peer of the calling thread's own connection. A plug-in's connection may come from Xlib or from
// xcb directly (VSTGUI's), so its descriptor is all there is to go by.
#include <sys/socket.h>

#include <cstring>

#include "native/x11.hpp"

namespace quorvel::rack::window::x11 {

namespace {

// The address of the socket's peer; false when the descriptor is not a connected socket.
bool peer_of(int fd, sockaddr_storage& address, socklen_t& length) {
  address = sockaddr_storage{};
  length = sizeof address;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         length <= sizeof address;
}

}  // namespace

bool is_server_connection(int fd) {
  const int own = connection_fd();
  if (fd < 0 || own < 0) return false;
  sockaddr_storage server{}, peer{};
  socklen_t server_length = 0, peer_length = 0;
  if (!peer_of(own, server, server_length) || !peer_of(fd, peer, peer_length)) return false;
  // A socket pair's end has an unnamed peer: never the server's address.
  return peer_length == server_length && peer_length > sizeof(sa_family_t) &&
         std::memcmp(&peer, &server, peer_length) == 0;
}

}  // namespace quorvel::rack::window::x11
