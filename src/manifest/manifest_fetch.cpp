#include "manifest/manifest_fetch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <span>
#include <utility>

#include "core/encoding.h"
#include "manifest/manifest_json.h"
#include "manifest/signed_envelope.h"
#include "manifest/validation.h"

namespace orv {

Status check_unsigned_copy(const std::optional<ManifestCopySummary>& copy, const Manifest& signed_manifest) {
  if (copy && (copy->version != signed_manifest.version || copy->file_count != signed_manifest.files.size())) {
    return fail("Unsigned envelope manifest diverges from Ed25519-signed manifest payload");
  }
  return {};
}

namespace {

// The body of a manifest reply, malloc'ed so that it can shrink in place: a large block
// lives in pages of its own, and shrinking it gives the pages past the new end back to
// the system without copying the bytes kept. A release's envelope is several times its
// manifest, and only the signed token is needed once the envelope has been read.
class ReplyBody {
 public:
  ReplyBody() = default;
  ReplyBody(const ReplyBody&) = delete;
  ReplyBody& operator=(const ReplyBody&) = delete;
  ~ReplyBody() { std::free(data_); }

  [[nodiscard]] std::string_view text() const { return {data_, size_}; }

  // Room for `n` bytes in all; pages are only taken as bytes arrive.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    char* grown = static_cast<char*>(std::realloc(data_, n));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = n;
  }

  void append(std::span<const std::uint8_t> piece) {
    if (piece.size() > capacity_ - size_) reserve(std::max(size_ + piece.size(), capacity_ * 2));
    std::memcpy(data_ + size_, piece.data(), piece.size());
    size_ += piece.size();
  }

  // Keeps only `part` (a view of this body), moved to the front; the rest is given back.
  std::string_view keep(std::string_view part) {
    const auto offset = static_cast<std::size_t>(part.data() - data_);
    std::memmove(data_, data_ + offset, part.size());
    size_ = part.size();
    if (char* shrunk = static_cast<char*>(std::realloc(data_, std::max<std::size_t>(size_, 1)))) {
      data_ = shrunk;
      capacity_ = std::max<std::size_t>(size_, 1);
    }
    return text();
  }

  void release() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The checks of verify_manifest_reply. `keep_token` is handed the token (a view of the
// body, or of its own storage when it held escapes) once nothing else in the body is
// needed, and returns where the token is from then on; `drop_token` is called once the
// token is no longer needed. The memory of a large release is given back as early as
// its checks allow: the body before the payload is read, the payload before the chunk
// table is built.
Result<ReleaseIndexPtr> verify_reply(std::string_view body, std::string_view url,
                                     std::optional<std::string_view> pinned_key_hex,
                                     const std::function<std::string_view(std::string_view)>& keep_token,
                                     const std::function<void()>& drop_token) {
  const auto envelope_error = [url](Error cause) {
    return fail("Invalid JSON from " + std::string(url), std::move(cause));
  };
  // The unsigned copy is as large as the signed manifest but only compared with it by
  // version and file count, so it is read on a thread of its own, into its summary,
  // while the rest of the envelope is read. Its error, when it has one, comes first, as
  // it ends the envelope's reading. The future joins the thread on every way out.
  std::future<Result<ManifestCopySummary>> copy_read;
  std::string token_storage;
  auto envelope = scan_manifest_envelope(body, token_storage, [&copy_read](JsonReader& reader) {
    copy_read = std::async(std::launch::async | std::launch::deferred, [at = reader]() mutable {
      return read_manifest_summary(at);
    });
    return reader.skip_value();
  });
  std::optional<ManifestCopySummary> copy;
  if (copy_read.valid()) {
    Result<ManifestCopySummary> read = copy_read.get();
    if (!read) return envelope_error(read.error());
    copy = std::move(*read);
  }
  if (!envelope) return envelope_error(envelope.error());

  const std::string_view token = keep_token(envelope->signed_token);
  Result<VerifiedPayload> verified = verify_signed_envelope(envelope->public_key_hex, token, pinned_key_hex);
  drop_token();
  token_storage = std::string();
  if (!verified) return fail(verified.error());
  Result<Manifest> manifest = parse_manifest_json(verified->text());
  verified->payload = Bytes();
  if (!manifest) return fail(signed_payload_parse_error(manifest.error()));
  if (auto same = check_unsigned_copy(copy, *manifest); !same) return fail(same.error());
  Result<UniqueChunkTable> table = validate_manifest(*manifest);
  if (!table) return fail(table.error());
  return build_chunk_index(std::move(*manifest), std::move(*table), std::move(verified->key_hex),
                           envelope->webseed_max_mbps);
}

}  // namespace

Result<ReleaseIndexPtr> verify_manifest_reply(std::string_view body, std::string_view url,
                                              std::optional<std::string_view> pinned_key_hex) {
  return verify_reply(
      body, url, pinned_key_hex, [](std::string_view token) { return token; }, [] {});
}

asio::awaitable<Result<ReleaseIndexPtr>> fetch_signed_manifest(net::Client client, std::string server_url,
                                                               std::optional<std::string> pinned_key_hex) {
  const std::string url = net::trim_trailing_slashes(server_url) + "/api/v1/dist/manifest.json";
  Result<net::Response> response = co_await client.get(url);
  if (!response) co_return fail("Failed connecting to VU8 distribution endpoint " + url, response.error());
  if (!response->is_success()) {
    std::string body = co_await net::error_page_text(*response);
    co_return fail("GET " + url + " returned HTTP " + response->status_text() + ": " + body);
  }
  // The body is read piece by piece into one buffer: of the declared length when there
  // is one (its pages are only taken as bytes arrive), else grown as it arrives.
  const auto declared = response->content_length();
  if (declared && *declared > kManifestBodyLimit)
    co_return fail("Invalid JSON from " + url, response->body_limit_error(kManifestBodyLimit, *declared));
  ReplyBody body;
  if (declared) body.reserve(static_cast<std::size_t>(*declared));
  for (;;) {
    Result<std::optional<Bytes>> piece = co_await response->next_piece();
    if (!piece) co_return fail("Invalid JSON from " + url, piece.error());
    if (!*piece) break;
    if ((*piece)->size() > kManifestBodyLimit - body.text().size())
      co_return fail("Invalid JSON from " + url, response->body_limit_error(kManifestBodyLimit));
    body.append(**piece);
  }
  std::optional<std::string_view> pinned;
  if (pinned_key_hex) pinned = *pinned_key_hex;
  co_return verify_reply(
      body.text(), url, pinned,
      [&body](std::string_view token) {
        const std::string_view text = body.text();
        const bool in_body = token.data() >= text.data() && token.data() + token.size() <= text.data() + text.size();
        if (in_body) return body.keep(token);
        body.release();
        return token;
      },
      [&body] { body.release(); });
}

}  // namespace orv
