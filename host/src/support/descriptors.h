#pragma once

// Descriptors that child processes do not inherit, and sends that never raise SIGPIPE. Linux
// sets close-on-exec in the call that makes the descriptor and has MSG_NOSIGNAL; macOS sets it
// with fcntl afterwards and turns SIGPIPE off per socket (SO_NOSIGPIPE). Header-only so that the
// stand-ins, which do not link the application library, share it.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace quorvane::support {

namespace descriptors_detail {

inline int finish_socket(int fd) {
  if (fd < 0) return fd;
#ifndef SOCK_CLOEXEC
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
  return fd;
}

}  // namespace descriptors_detail

// socket(2) with close-on-exec; -1 with errno on failure.
inline int open_socket(int domain, int type, int protocol) {
#ifdef SOCK_CLOEXEC
  type |= SOCK_CLOEXEC;
#endif
  return descriptors_detail::finish_socket(::socket(domain, type, protocol));
}

// accept(2) of a client that does not leak into child processes; -1 with errno on failure.
inline int accept_socket(int listener) {
#if defined(__linux__)
  return descriptors_detail::finish_socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
#else
  return descriptors_detail::finish_socket(::accept(listener, nullptr, nullptr));
#endif
}

// pipe(2) with close-on-exec on both ends; 0, or -1 with errno.
inline int open_pipe(int ends[2]) {
#if defined(__linux__)
  return ::pipe2(ends, O_CLOEXEC);
#else
  if (::pipe(ends) != 0) return -1;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

// send(2) that answers EPIPE instead of raising SIGPIPE when the peer has gone (on macOS for
// sockets made by open_socket or accept_socket).
inline ssize_t send_quietly(int fd, const void* data, std::size_t size) {
#ifdef MSG_NOSIGNAL
  return ::send(fd, data, size, MSG_NOSIGNAL);
#else
  return ::send(fd, data, size, 0);
#endif
}

}  // namespace quorvane::support
