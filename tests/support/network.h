// Facts about the network a test runs in.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <iphlpapi.h>

#include <vector>
#else
#include <ifaddrs.h>
#include <net/if.h>
#endif

namespace orv::test {

// Whether every interface this process sees is a loopback one, i.e. it runs in an
// isolated network namespace. Only there may a test start something that sends to a
// multicast group (the swarm's SSDP probe): it then finds no route.
inline bool only_loopback_interfaces() {
#ifdef _WIN32
  // Adapters that are down carry no traffic and do not count.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return true;
  if (rc != NO_ERROR) return false;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    if (a->IfType != IF_TYPE_SOFTWARE_LOOPBACK && a->OperStatus == IfOperStatusUp) return false;
  }
  return true;
#else
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool only_loopback = true;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_LOOPBACK) == 0) only_loopback = false;
  }
  ::freeifaddrs(list);
  return only_loopback;
#endif
}

}  // namespace orv::test
