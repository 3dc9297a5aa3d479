// Reads after a body was handed over whole (gathered with the head, or by
// rest_of_body): they see the end of the body, or the same failure, never an empty
// piece, so a reader looping on pieces stops.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/loopback_servers.h"
#include "net/runtime.h"

namespace orv::net {
namespace {

constexpr std::size_t kBodySize = 100 * 1024;
constexpr std::size_t kWholeLimit = 1 << 20;

std::string describe(const Result<std::optional<Bytes>>& read) {
  if (!read) return "error: " + read.error().message();
  if (!*read) return "end";
  if ((*read)->empty()) return "empty";
  return std::to_string((*read)->size()) + " bytes";
}

// Sends one request and reads its body as `reads` says, one read per letter: 'P' for
// next_piece, 'W' for rest_of_body. Returns what each read gave.
asio::awaitable<std::vector<std::string>> read_body(Client client, std::string url, std::size_t gather_limit,
                                                    std::string reads) {
  Request request;
  request.url = std::move(url);
  request.gather_limit = gather_limit;
  Result<Response> response = co_await client.send(std::move(request));
  if (!response) co_return std::vector<std::string>{"send failed: " + response.error().message()};
  std::vector<std::string> seen;
  for (const char read : reads) {
    // One co_await per statement, its result a named local: g++ 12 may destroy the
    // temporaries of a conditional expression holding two co_awaits twice.
    Result<std::optional<Bytes>> got = std::optional<Bytes>{};
    if (read == 'P') {
      got = co_await response->next_piece();
    } else {
      got = co_await response->rest_of_body(kWholeLimit);
    }
    seen.push_back(describe(got));
  }
  co_return seen;
}

TEST(HttpClientWholeBody, ReadsAfterTheWholeBodyEndOrRepeatTheFailure) {
  test::HttpServer server;
  server.routes().Get("/body", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kBodySize, 'b'), "application/octet-stream");
  });
  server.start();
  const std::string url = server.url("/body");
  Runtime rt{2};

  const std::string body = std::to_string(kBodySize) + " bytes";
  const std::string over = "error: Reply from " + url + " passed its 1024 byte limit";
  struct Case {
    const char* name;
    std::size_t gather_limit;
    const char* reads;
    std::vector<std::string> expected;
  };
  const std::array cases{
      Case{"gathered, read piece by piece", kWholeLimit, "PPP", {body, "end", "end"}},
      Case{"gathered, read whole, then pieces", kWholeLimit, "WPW", {body, "end", "empty"}},
      Case{"streamed, read whole, then pieces", 0, "WPP", {body, "end", "end"}},
      Case{"gathered past its limit", 1024, "PP", {over, over}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A client per case, so one connection per request: the Windows build's run under
    // wine cannot serve a second request on a kept-alive connection here.
    ClientOptions options;
    options.proxy = ProxyMode::None;
    Result<Client> client = Client::build(rt.executor(), std::move(options));
    ASSERT_TRUE(client) << client.error().message();
    Result<std::vector<std::string>> seen = rt.block_on(read_body(*client, url, c.gather_limit, c.reads));
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_EQ(*seen, c.expected);
  }
}

}  // namespace
}  // namespace orv::net
