// A published release for download tests: a small release tree served by the test
// distribution server, the same release numbered in-process (publishing is
// deterministic, so both agree on every chunk), a runtime, an HTTP client and a fresh
// chunk store over an empty install directory.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "chunk_store/chunk_store.h"
#include "manifest/manifest_json.h"
#include "manifest/validation.h"
#include "net/http_client.h"
#include "net/runtime.h"
#include "support/publisher.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "sync_state/status.h"

namespace orv::test {

class ReleaseFixture : public ::testing::Test {
 protected:
  // Publishes a tree of about `bytes` in `files` files.
  void publish(std::uint64_t bytes = 6 << 20, std::size_t files = 4) {
    TreeSpec spec;
    spec.total_bytes = bytes;
    spec.file_count = files;
    spec.seed = 42;
    ASSERT_TRUE(write_release_tree(dir_ / "release", spec));
    auto released = publish_release(dir_ / "release", PublishOptions{}, SigningKey::generate());
    ASSERT_TRUE(released) << released.error().chain();
    auto manifest = parse_manifest_json(released->payload);
    ASSERT_TRUE(manifest) << manifest.error().chain();
    auto table = validate_manifest(*manifest);
    ASSERT_TRUE(table) << table.error().chain();
    index_ = build_chunk_index(*manifest, *table, "", 50.0);
    ASSERT_GT(index_->chunk_count(), 1u);

    TestServerOptions options;
    options.release_dir = dir_ / "release";
    auto server = TestServer::start(options);
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::make_unique<TestServer>(std::move(*server));

    auto client = net::Client::build(runtime_.executor(), net::ClientOptions{});
    ASSERT_TRUE(client) << client.error().chain();
    client_ = std::move(*client);
    std::filesystem::create_directories(dir_ / "install" / ".hv_chunks");
    store_ = ChunkStore::create(dir_ / "install", dir_ / "install" / ".hv_chunks", index_);
    state_ = UiSharedState::create();
  }

  [[nodiscard]] std::string chunk_url(std::size_t i) const {
    return server_->url() + "/api/v1/dist/chunks/" + index_->unique_chunks[i].hash_hex();
  }

  TempDir dir_;
  net::Runtime runtime_{4};
  ReleaseIndexPtr index_;
  std::unique_ptr<TestServer> server_;
  net::Client client_;
  ChunkStorePtr store_;
  std::shared_ptr<UiSharedState> state_;
};

}  // namespace orv::test
