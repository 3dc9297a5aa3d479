// liborv_source_addr.so: a test-only LD_PRELOAD library that gives a process its own
// loopback source address, so that several launchers on one machine look like distinct
// hosts (or like players behind one shared address) to the tracker and to each other.
//
// With ORV_SOURCE_ADDR=a.b.c.d (an address in 127.0.0.0/8) in the environment:
//   - bind() of an IPv4 socket to 0.0.0.0 binds to a.b.c.d instead (same port), so the
//     launcher's P2P listener and UDP socket live on that address;
//   - connect(), sendto() and sendmsg() on an IPv4 socket that is not bound yet, towards
//     a loopback destination, first bind it to a.b.c.d (port chosen at connect time).
// Without the variable, or with a value that is not a loopback IPv4 address, every call
// goes straight through. Never linked into the launcher; the tests and the bench preload
// it into the processes they start.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace {

using BindFn = int (*)(int, const sockaddr*, socklen_t);
using ConnectFn = int (*)(int, const sockaddr*, socklen_t);
using SendtoFn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
using SendmsgFn = ssize_t (*)(int, const msghdr*, int);

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The configured source address in network order, or 0 when none applies.
in_addr_t source_addr() {
  static const in_addr_t addr = [] {
    const char* text = std::getenv("ORV_SOURCE_ADDR");
    in_addr parsed{};
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return in_addr_t{0};
    if ((ntohl(parsed.s_addr) >> 24) != 127) return in_addr_t{0};
    return parsed.s_addr;
  }();
  return addr;
}

bool loopback_v4(const sockaddr* to, socklen_t len) {
  if (to == nullptr || len < static_cast<socklen_t>(sizeof(sockaddr_in)) || to->sa_family != AF_INET) return false;
  sockaddr_in in{};
  std::memcpy(&in, to, sizeof in);
  return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
}

// Binds an IPv4 socket that has no local address yet to the source address; anything
// else (bound sockets, other families, errors) is left alone.
void bind_unbound(int fd, const sockaddr* to, socklen_t len) {
  const in_addr_t source = source_addr();
  if (source == 0 || !loopback_v4(to, len)) return;
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET) return;
  if (local.sin_port != 0 || local.sin_addr.s_addr != INADDR_ANY) return;
  const int on = 1;
  // The port is then chosen at connect time per destination, so thousands of outgoing
  // connections do not run out of ports on the one source address.
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  local.sin_addr.s_addr = source;
  static const BindFn real_bind = next<BindFn>("bind");
  real_bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

}  // namespace

extern "C" {

int bind(int fd, const sockaddr* addr, socklen_t len) {
  static const BindFn real = next<BindFn>("bind");
  const in_addr_t source = source_addr();
  if (source != 0 && addr != nullptr && len >= static_cast<socklen_t>(sizeof(sockaddr_in)) &&
      addr->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    if (in.sin_addr.s_addr == INADDR_ANY) {
      in.sin_addr.s_addr = source;
      return real(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
    }
  }
  return real(fd, addr, len);
}

int connect(int fd, const sockaddr* addr, socklen_t len) {
  static const ConnectFn real = next<ConnectFn>("connect");
  bind_unbound(fd, addr, len);
  return real(fd, addr, len);
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* addr, socklen_t len) {
  static const SendtoFn real = next<SendtoFn>("sendto");
  bind_unbound(fd, addr, len);
  return real(fd, buf, n, flags, addr, len);
}

ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  static const SendmsgFn real = next<SendmsgFn>("sendmsg");
  if (msg != nullptr) bind_unbound(fd, static_cast<const sockaddr*>(msg->msg_name), msg->msg_namelen);
  return real(fd, msg, flags);
}

}  // extern "C"
