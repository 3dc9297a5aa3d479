// Facts about the network a test runs in.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>

namespace orv::test {

// Whether every interface this process sees is a loopback one, i.e. it runs in an
// isolated network namespace. Only there may a test start something that sends to a
// multicast group (the swarm's SSDP probe): it then finds no route.
inline bool only_loopback_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool only_loopback = true;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_LOOPBACK) == 0) only_loopback = false;
  }
  ::freeifaddrs(list);
  return only_loopback;
}

}  // namespace orv::test
