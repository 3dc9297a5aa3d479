/*
 * Builds one SSDP M-SEARCH request and sends it from a short-lived UDP socket. `ssdp_probe` opens
 * and binds the socket, builds the text with `ssdp_search_text`, makes one send through
 * `send_ignoring_errors` under kSsdpSendLimit, and closes the socket; nothing is read back.
 */
#include "p2p_swarm/ssdp.h"

#include <asio/buffer.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/time_limit.h"

namespace orv {

std::string ssdp_search_text(std::uint16_t tcp_port) {
  // Only the user-agent line varies: port 7000 ends it in "(Port 7000)".
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 1\r\n"
         "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "USER-AGENT: HalvornLauncher/2.2 (Port " +
         std::to_string(tcp_port) + ")\r\n\r\n";
}

namespace {

// One send; its error is of no interest to anyone.
asio::awaitable<void> send_ignoring_errors(asio::ip::udp::socket& socket, const std::string& text,
                                           asio::ip::udp::endpoint target) {
  std::error_code ignored;
  co_await socket.async_send_to(asio::buffer(text), target, asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

asio::awaitable<void> ssdp_probe(std::uint16_t tcp_port) {
  std::error_code ec;
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  socket.open(asio::ip::udp::v4(), ec);
  // Open and bind share `ec`, so the single check below covers both; bind runs only after a good
  // open.
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return;
  const std::string text = ssdp_search_text(tcp_port);
  const asio::ip::udp::endpoint group(asio::ip::make_address_v4(kSsdpMulticastAddress.data()), kSsdpPort);
  // Whether it went out, failed or ran out of time is not looked at.
  (void)co_await net::with_timeout(kSsdpSendLimit, send_ignoring_errors(socket, text, group));
  // Closing with `ec` swallows a close error as well, since the probe reports nothing.
  socket.close(ec);
}

}  // namespace orv
