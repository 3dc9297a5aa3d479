#include "manifest/manifest_fetch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/encoding.h"
#include "manifest/manifest_json.h"
#include "manifest/signed_envelope.h"
#include "manifest/validation.h"
#include "net/oneshot.h"
#include "net/time_limit.h"

namespace orv {

Status check_unsigned_copy(const std::optional<ManifestCopySummary>& copy, const Manifest& signed_manifest) {
  if (copy && (copy->version != signed_manifest.version || copy->file_count != signed_manifest.files.size())) {
    return fail("Unsigned envelope manifest diverges from Ed25519-signed manifest payload");
  }
  return {};
}

namespace {

// The longest number or literal the envelope's reader holds: no honest value comes near.
constexpr std::size_t kMaxHeldValueBytes = std::size_t{1} << 20;
// The pieces of a reply that may wait for the reader before the transfer waits for it.
constexpr std::size_t kMaxQueuedBytes = std::size_t{8} << 20;

// The pieces of a reply on their way from the transfer to the reader's thread. The
// transfer pushes and ends (or abandons) it; the reader takes. Safe from both threads.
class PieceQueue final : public JsonSource {
 public:
  void push(Bytes piece) {
    {
      const std::lock_guard lock(mu_);
      queued_bytes_ += piece.capacity();
      pieces_.push_back(std::move(piece));
    }
    changed_.notify_all();
  }

  // No piece follows; `abandoned`: the reply is not to be read to its end (its
  // transfer failed or passed its limit, or the fetch ends).
  void end(bool abandoned) {
    {
      const std::lock_guard lock(mu_);
      ended_ = true;
      abandoned_ = abandoned_ || abandoned;
    }
    changed_.notify_all();
  }

  [[nodiscard]] bool abandoned() const {
    const std::lock_guard lock(mu_);
    return abandoned_;
  }

  [[nodiscard]] std::size_t queued_bytes() const {
    const std::lock_guard lock(mu_);
    return queued_bytes_;
  }

  std::string_view next_piece() override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return !pieces_.empty() || ended_; });
    if (abandoned_ || pieces_.empty()) {
      current_ = Bytes();
      return {};
    }
    current_ = std::move(pieces_.front());
    pieces_.pop_front();
    queued_bytes_ -= current_.capacity();
    return {reinterpret_cast<const char*>(current_.data()), current_.size()};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Bytes> pieces_;
  std::size_t queued_bytes_ = 0;  // what the waiting pieces hold: their buffers' room, not only their bytes
  bool ended_ = false;
  bool abandoned_ = false;
  Bytes current_;  // the piece the reader reads now
};

// A source of one text handed over in pieces of at most `piece_bytes`.
class TextPieces final : public JsonSource {
 public:
  TextPieces(std::string_view text, std::size_t piece_bytes) : text_(text), piece_bytes_(piece_bytes) {}
  std::string_view next_piece() override {
    const std::string_view piece = text_.substr(0, piece_bytes_);
    text_.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view text_;
  std::size_t piece_bytes_;
};

// Returns to the system the memory this thread's checks freed (the unique-chunk table's
// entries, the reader's pieces: tens of MiB for the largest releases). The allocator
// keeps freed blocks for the thread that freed them, and the rest of the sync runs on
// other threads, which would never reuse them.
void give_back_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The checks of a manifest reply, reading its body from `source` as it arrives: the
// envelope, its unsigned copy read into its summary on the way, so that of the body
// only the signed token is held; then the signature, the payload, the copy's agreement
// and the validation. The memory of a large release is given back as early as its
// checks allow: the token once the payload is decoded, the payload once the manifest
// is parsed. `token_room`: the token's room reserved up front (the body's declared
// length, when known), so that it is not copied as it grows. `stop`: whether the
// body's reading failed, which makes the rest pointless.
Result<ReleaseIndexPtr> verify_reply(JsonSource& source, std::string_view url,
                                     std::optional<std::string_view> pinned_key_hex, std::size_t token_room,
                                     const std::function<bool()>& stop) {
  std::optional<ManifestCopySummary> copy;
  std::string token;
  token.reserve(token_room);
  Result<ManifestEnvelopeFields> envelope = [&] {
    JsonReader reader(source, kMaxHeldValueBytes);
    return scan_manifest_envelope(reader, token, [&copy](JsonReader& r) -> Status {
      Result<ManifestCopySummary> summary = read_manifest_summary(r);
      if (!summary) return fail(summary.error());
      copy = std::move(*summary);
      return {};
    });
  }();
  if (stop()) return fail("the reply's body was not read to its end");
  if (!envelope) return fail("Invalid JSON from " + std::string(url), envelope.error());

  Result<VerifiedPayload> verified = verify_signed_envelope(envelope->public_key_hex, token, pinned_key_hex);
  // Swapped out rather than assigned: assigning an empty string keeps the buffer.
  std::string().swap(token);
  if (!verified) return fail(verified.error());
  Result<Manifest> manifest = parse_manifest_json(verified->text());
  verified->payload = Bytes();
  if (!manifest) return fail(signed_payload_parse_error(manifest.error()));
  if (auto same = check_unsigned_copy(copy, *manifest); !same) return fail(same.error());
  Result<UniqueChunkTable> table = validate_manifest(*manifest);
  if (!table) return fail(table.error());
  ReleaseIndexPtr index = build_chunk_index(std::move(*manifest), std::move(*table), std::move(verified->key_hex),
                                            envelope->webseed_max_mbps);
  give_back_free_memory();
  return index;
}

// The reader's thread and its queue: on every way out the queue is abandoned and the
// thread joined (it then ends at its next piece, or once its checks are done).
struct ReplyReader {
  std::shared_ptr<PieceQueue> queue = std::make_shared<PieceQueue>();
  std::thread thread;
  ReplyReader() = default;
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;
  ~ReplyReader() {
    queue->end(/*abandoned=*/true);
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

Result<ReleaseIndexPtr> verify_manifest_reply(std::string_view body, std::string_view url,
                                              std::optional<std::string_view> pinned_key_hex,
                                              std::size_t piece_bytes) {
  TextPieces pieces(body, std::max<std::size_t>(piece_bytes, 1));
  return verify_reply(pieces, url, pinned_key_hex, 0, [] { return false; });
}

asio::awaitable<Result<ReleaseIndexPtr>> fetch_signed_manifest(net::Client client, std::string server_url,
                                                               std::optional<std::string> pinned_key_hex) {
  using namespace std::chrono_literals;
  const std::string url = net::trim_trailing_slashes(server_url) + "/api/v1/dist/manifest.json";
  Result<net::Response> response = co_await client.get(url);
  if (!response) co_return fail("Failed connecting to VU8 distribution endpoint " + url, response.error());
  if (!response->is_success()) {
    std::string body = co_await net::error_page_text(*response);
    co_return fail("GET " + url + " returned HTTP " + response->status_text() + ": " + body);
  }
  const auto declared = response->content_length();
  if (declared && *declared > kManifestBodyLimit)
    co_return fail("Invalid JSON from " + url, response->body_limit_error(kManifestBodyLimit, *declared));
  // The body is read on a thread of its own as it arrives: only what the checks need
  // of it is held (the signed token), so a body of junk costs little memory whatever
  // its length, and its transfer waits while the reader is behind.
  auto done = std::make_shared<net::detail::Oneshot<Result<ReleaseIndexPtr>>>(co_await asio::this_coro::executor);
  ReplyReader reader;
  const std::size_t token_room = declared ? static_cast<std::size_t>(*declared) : 0;
  reader.thread = std::thread([queue = reader.queue, done, url, pinned_key_hex, token_room] {
    std::optional<std::string_view> pinned;
    if (pinned_key_hex) pinned = *pinned_key_hex;
    done->set(verify_reply(*queue, url, pinned, token_room, [&queue] { return queue->abandoned(); }));
  });
  std::size_t received = 0;
  while (!done->is_set()) {
    Result<std::optional<Bytes>> piece = co_await response->next_piece();
    if (!piece) co_return fail("Invalid JSON from " + url, piece.error());
    if (!*piece) break;
    if ((*piece)->size() > kManifestBodyLimit - received)
      co_return fail("Invalid JSON from " + url, response->body_limit_error(kManifestBodyLimit));
    received += (*piece)->size();
    reader.queue->push(std::move(**piece));
    while (reader.queue->queued_bytes() > kMaxQueuedBytes && !done->is_set()) co_await net::sleep_for(1ms);
  }
  reader.queue->end(/*abandoned=*/false);
  std::optional<Result<ReleaseIndexPtr>> verified = co_await done->wait(/*cancellable=*/false);
  co_return std::move(*verified);
}

}  // namespace orv
