#include "p2p_swarm/tracker.h"

#include <optional>
#include <utility>

#include "net/time_limit.h"

namespace orv {

Error announce_timeout_error() {
  return Error("Tracker announce timed out");
}

std::string tracker_announce_url(std::string_view base_url) {
  return net::trim_trailing_slashes(base_url) + std::string(kTrackerAnnouncePath);
}

asio::awaitable<Result<SwarmAnnounceResponse>> announce_to_tracker(net::Client client, std::string base_url,
                                                                   SwarmAnnounceRequest request) {
  std::string url = tracker_announce_url(base_url);
  std::string body = announce_request_json(request);
  std::optional<Result<net::Response>> head =
      co_await net::with_timeout(kAnnounceHeadLimit, client.post_json(std::move(url), std::move(body)));
  if (!head) co_return fail(announce_timeout_error());
  if (!*head) co_return fail(head->error());
  net::Response& response = **head;
  if (!response.is_success()) co_return fail("Tracker announce returned HTTP " + response.status_text());
  Result<std::string> text = co_await response.text();
  if (!text) co_return fail(text.error());
  co_return parse_swarm_announce_response(*text);
}

}  // namespace orv
