#include "p2p_swarm/ssdp.h"
#include "support/network.h"


#include <chrono>

#include <gtest/gtest.h>

#include "net/runtime.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(SsdpTest, SearchTextNamesTheTcpPort) {
  EXPECT_EQ(ssdp_search_text(47001),
            "M-SEARCH * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "MAN: \"ssdp:discover\"\r\n"
            "MX: 1\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "USER-AGENT: HalvornLauncher/2.2 (Port 47001)\r\n"
            "\r\n");
  const std::string zero = ssdp_search_text(0);
  EXPECT_NE(zero.find("(Port 0)\r\n\r\n"), std::string::npos);
  EXPECT_EQ(zero.substr(zero.size() - 4), "\r\n\r\n");
}

// The probe goes to a multicast group, so it is only ever sent where nothing but
// loopback exists: there it finds no route and must end quietly and promptly.
TEST(SsdpTest, ProbeEndsQuietlyWithoutANetwork) {
  if (!test::only_loopback_interfaces()) GTEST_SKIP() << "needs an isolated network namespace with only loopback";
  net::Runtime rt{2};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.block_on(ssdp_probe(47001)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace orv
