// bench_webseed_fetch <server-url> <hash-list> [workers] [client|net|pieces|curl]: fetches every
// chunk named in <hash-list> (one hex digest a line) from the server's chunk endpoint,
// as the webseed workers of a sync do but without storing anything: `workers` tasks
// (default 2) each take the next chunk of the list and read its body into memory.
//  - client: the launcher's HTTP client (one Client shared by the tasks, on a Runtime
//    of 4 threads), the body read in one hand-over as the workers do, the tasks on
//    the Runtime's worker threads;
//  - net: the same, the tasks on the network context beside the transfers, where a
//    sync runs its webseed workers;
//  - pieces: the same client, the body read piece by piece into a ChunkBodyBuffer;
//  - curl: plain libcurl, one easy handle (one keep-alive connection) per worker
//    thread, the body appended to a vector: the floor for the server and the loopback.
// Prints "chunks <n> bytes <b> workers <w> mode <m> seconds <s> ms_per_chunk <t>", where
// ms_per_chunk is the time one worker spends per chunk (seconds * workers / chunks).
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "downloader/webseed_worker.h"
#include "net/http_client.h"
#include "net/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Job {
  std::vector<std::string> urls;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> failures{0};
};

asio::awaitable<void> client_worker(orv::net::Client client, Job& job, bool whole) {
  orv::Bytes spare;  // the last body's buffer, reused as the workers reuse theirs
  for (;;) {
    const std::size_t i = job.next.fetch_add(1);
    if (i >= job.urls.size()) co_return;
    orv::net::Request request;
    request.url = job.urls[i];
    if (whole) {
      request.gather_limit = orv::kWebseedBodyLimit;
      request.gather_into = std::move(spare);
      spare = orv::Bytes();
    }
    orv::Result<orv::net::Response> response = co_await client.send(std::move(request));
    if (!response || !response->is_success()) {
      job.failures.fetch_add(1);
      continue;
    }
    if (whole) {
      orv::Result<std::optional<orv::Bytes>> body =
          co_await response->rest_of_body(orv::kWebseedBodyLimit);
      if (!body || !*body) {
        job.failures.fetch_add(1);
      } else {
        job.bytes.fetch_add((*body)->size());
        spare = std::move(**body);
      }
      continue;
    }
    orv::ChunkBodyBuffer body;
    bool ok = true;
    for (;;) {
      orv::Result<std::optional<orv::Bytes>> piece = co_await response->next_piece();
      if (!piece) {
        ok = false;
        break;
      }
      if (!*piece) break;
      if (!body.append(**piece)) {
        ok = false;
        break;
      }
    }
    if (!ok) job.failures.fetch_add(1);
    job.bytes.fetch_add(body.size());
  }
}

std::size_t collect(char* data, std::size_t size, std::size_t nmemb, void* userp) {
  auto* out = static_cast<std::vector<unsigned char>*>(userp);
  out->insert(out->end(), data, data + size * nmemb);
  return size * nmemb;
}

void curl_worker(Job& job) {
  CURL* easy = curl_easy_init();
  std::vector<unsigned char> body;
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  for (;;) {
    const std::size_t i = job.next.fetch_add(1);
    if (i >= job.urls.size()) break;
    body.clear();
    curl_easy_setopt(easy, CURLOPT_URL, job.urls[i].c_str());
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK ||
        (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
      job.failures.fetch_add(1);
    }
    job.bytes.fetch_add(body.size());
  }
  curl_easy_cleanup(easy);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_webseed_fetch <server-url> <hash-list> [workers] [client|net|pieces|curl]\n");
    return 2;
  }
  const std::string base = argv[1];
  const unsigned workers = argc > 3 ? static_cast<unsigned>(std::max(1, std::atoi(argv[3]))) : 2;
  const std::string mode = argc > 4 ? argv[4] : "client";
  Job job;
  std::ifstream list(argv[2]);
  for (std::string hash; std::getline(list, hash);) {
    if (!hash.empty()) job.urls.push_back(orv::webseed_chunk_url(base, hash));
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto start = Clock::now();
  if (mode == "curl") {
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back([&job] { curl_worker(job); });
    for (auto& t : threads) t.join();
  } else {
    orv::net::Runtime runtime(4);
    orv::net::ClientOptions options;
    options.proxy = orv::net::ProxyMode::None;
    orv::Result<orv::net::Client> client = orv::net::Client::build(runtime.executor(), options);
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().message().c_str());
      return 1;
    }
    std::vector<orv::net::JoinHandle<void>> handles;
    const bool whole = mode != "pieces";
    const asio::any_io_executor ex =
        mode == "net" ? orv::net::network_executor(runtime.executor()) : runtime.executor();
    for (unsigned w = 0; w < workers; ++w) handles.push_back(orv::net::spawn(ex, client_worker(*client, job, whole)));
    for (auto& h : handles) (void)h.wait();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t n = job.urls.size();
  std::printf("chunks %zu bytes %llu workers %u mode %s seconds %.3f ms_per_chunk %.3f failures %llu\n", n,
              static_cast<unsigned long long>(job.bytes.load()), workers, mode.c_str(), seconds,
              n == 0 ? 0.0 : seconds * 1000.0 * workers / static_cast<double>(n),
              static_cast<unsigned long long>(job.failures.load()));
  return job.failures.load() == 0 ? 0 : 1;
}
