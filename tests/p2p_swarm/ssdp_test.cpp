#include "p2p_swarm/ssdp.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// The probe itself is not sent from tests: it targets a multicast group, not loopback.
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

}  // namespace
}  // namespace orv
