// The test distribution server and its publisher, checked from the outside: what a
// launcher would fetch must rebuild the published files exactly, signatures must verify
// with the server's key, and every fault must change the reply the way it promises.
#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <zstd.h>

#include "core/encoding.h"
#include "core/sha256.h"
#include "fastcdc/fastcdc.h"
#include "support/dist_server.h"
#include "support/process.h"
#include "support/publisher.h"
#include "support/release_tree.h"
#include "support/swarm_tracker.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace orv::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The payload of a token whose signature verifies with `key_hex` over `signed_text`
// (the payload bytes, or the segment text when `over_segment`), or none.
std::optional<std::string> verified_payload(const std::string& token, const std::string& key_hex,
                                            bool over_segment = false) {
  // A token is two base64url segments without padding, joined by a dot. Without a dot there is no
  // signature to check, so the result is none.
  const auto dot = token.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const auto payload = decode_base64url_nopad(token.substr(0, dot));
  const auto sig = decode_base64url_nopad(token.substr(dot + 1));
  const auto key = parse_hex_digest32(key_hex);
  // libsodium detached signatures are 64 bytes. A segment that fails to decode, a bad key, or a
  // signature of another length gives none before any buffer reaches libsodium.
  if (!payload || !sig || !key || sig->size() != 64) return std::nullopt;
  // The manifest_signed_over_segment case relies on this switch. The server signs either the
  // decoded payload bytes or the still-encoded first segment, and only the matching choice
  // verifies.
  const std::string text = over_segment ? token.substr(0, dot) : std::string(payload->begin(), payload->end());
  // crypto_sign_verify_detached returns 0 only when the signature matches the text under this
  // public key.
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  key->data()) != 0)
    return std::nullopt;
  // The decoded payload is returned even when the segment text was verified. Callers can then
  // compare it directly with manifest text.
  return std::string(payload->begin(), payload->end());
}

// Decodes a single zstd frame into a buffer sized from the frame header. Input without a readable
// size gives a marker string instead of throwing. The marker can never equal real content, so
// comparisons fail cleanly.
std::string zstd_decode(const std::string& frame) {
  const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return "<no frame>";
  std::string out(size, '\0');
  const auto n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return "<decode error>";
  // The buffer is trimmed to the byte count actually produced, in case it is shorter than the
  // header declared.
  out.resize(n);
  return out;
}

// Returns the digest as hex, the same form the manifest uses in its sha256 and hash fields.
std::string hex_sha(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

// A small tree with what matters to the publisher: a file above the stream buffer
// (several cuts), two files with identical content (shared chunks), an empty file and
// nested directories.
void write_tree(const std::filesystem::path& dir) {
  const Bytes big = make_content(10 * 1024 * 1024 + 123, 7, 0.3);
  const Bytes small = make_content(700 * 1024, 8);
  ASSERT_TRUE(write_file(dir / "UEHalvorn.exe", big));
  ASSERT_TRUE(write_file(dir / "Game/a.pak", small));
  // Both pak files are written from the same `small` buffer. This is what makes their chunk lists
  // equal in the manifest tests.
  ASSERT_TRUE(write_file(dir / "Game/Copy/b.pak", small));
  // An empty view writes a zero-byte file. After sorting it is files[2], which is expected to have
  // no chunks.
  ASSERT_TRUE(write_file(dir / "Game/empty.ini", std::string_view()));
}

TEST(PublisherTest, ManifestDescribesEveryFileAndChunkExactly) {
  TempDir dir;
  write_tree(dir / "rel");
  // A fresh key is made per run, so signatures are only checked against this key's public half.
  const auto key = SigningKey::generate();
  PublishOptions opts;
  opts.version = "3.1.4";
  opts.published_at = 1700000000;
  opts.patch_notes = {"first", "second"};
  // On failure the assertion prints the whole error chain from the publisher.
  const auto rel = publish_release(dir / "rel", opts, key);
  ASSERT_TRUE(rel) << rel.error().chain();

  const auto m = rel->manifest();
  // Re-serialising the parsed manifest must reproduce the signed payload text byte for byte.
  // Otherwise the signature would not cover what a reader rebuilds.
  EXPECT_EQ(manifest_payload(m), rel->payload);  // the text its record dumps to
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  // ElementsAre checks order as well as membership. This pins the manifest's field order, which is
  // not alphabetical.
  EXPECT_THAT(keys, ::testing::ElementsAre("version", "channel", "exeRelPath", "publishedAt", "totalBytes",
                                           "totalZstdBytes", "patchNotes", "files"));
  std::vector<std::string> paths;
  for (const auto& f : m["files"]) paths.push_back(f["path"]);
  // Paths are sorted bytewise. "Game/Copy/b.pak" comes before "Game/a.pak" because 'C' sorts
  // before 'a'. The fixed indexes used later (0 and 1 the paks, 2 the empty file, 3 the exe)
  // depend on this order.
  EXPECT_THAT(paths, ::testing::ElementsAre("Game/Copy/b.pak", "Game/a.pak", "Game/empty.ini", "UEHalvorn.exe"));

  std::uint64_t total = 0;
  for (const auto& f : m["files"]) {
    const auto content = read_file(dir / "rel" / f["path"].get<std::string>());
    ASSERT_TRUE(content);
    EXPECT_EQ(f["sha256"], hex_sha(*content));
    EXPECT_EQ(f["size"], content->size());
    total += content->size();
    std::uint64_t offset = 0;
    for (const auto& c : f["chunks"]) {
      // The first chunk must start at 0 and each later one where the previous ended. ASSERT stops
      // the test at the first gap or overlap.
      ASSERT_EQ(c["offset"], offset);
      // The chunk's plain bytes are cut from the file at its offset and size. Their SHA-256 must
      // be the chunk's hash, so chunks are addressed by content.
      const std::string raw = content->substr(offset, c["size"].get<std::uint64_t>());
      EXPECT_EQ(c["hash"], hex_sha(raw));
      const auto body = rel->chunk_body(c["hash"]);
      // chunk_body has two layers: the call must succeed and the chunk must be present. Both are
      // required before dereferencing.
      ASSERT_TRUE(body && *body);
      EXPECT_EQ(c["zstdSize"], (*body)->size());
      // The stored body is the zstd frame of exactly those plain bytes. zstdSize is its compressed
      // length.
      EXPECT_EQ(zstd_decode(**body), raw);
      offset += raw.size();
    }
    // The chunks together must cover the whole file with no bytes left over.
    EXPECT_EQ(offset, content->size()) << f["path"];
  }
  // totalBytes is the sum of plain file sizes, and the empty file adds zero.
  EXPECT_EQ(m["totalBytes"], total);
  EXPECT_TRUE(m["files"][2]["chunks"].empty());
  // Identical content gives identical cut points and hashes, so b.pak and a.pak list the same
  // chunks.
  EXPECT_EQ(m["files"][0]["chunks"], m["files"][1]["chunks"]);  // identical files share chunks

  // The envelope is what the manifest endpoint serves: the key, the signed token, and an unsigned
  // copy of the manifest.
  const auto env = json::parse(rel->envelope);
  EXPECT_EQ(env["publicKeyHex"], key.public_key_hex());
  // Comparing the dump text checks that the value is stored as a floating-point number, so it
  // prints "50.0" rather than "50".
  EXPECT_EQ(env["webseedMaxMbps"].dump(), "50.0");
  EXPECT_EQ(verified_payload(env["signedToken"], key.public_key_hex()), rel->payload);
  // The unsigned copy must equal the signed payload when parsed.
  EXPECT_EQ(env["manifest"], json::parse(rel->payload));
}

// The publisher cuts whole files; the launcher cuts a stream. Both must agree or the
// reuse scan would never recognise a chunk.
TEST(PublisherTest, CutsMatchTheStreamingChunker) {
  const Bytes data = make_content(19 * 1024 * 1024, 11, 0.5);
  std::vector<std::size_t> whole;
  // fastcdc_cut returns the length of the next chunk starting at `off`. emplace_back returns a
  // reference to the stored length, so the same expression records the cut and advances by it.
  for (std::size_t off = 0; off < data.size();) off += whole.emplace_back(fastcdc_cut(std::span(data).subspan(off)));
  std::size_t pos = 0;
  // The reader copies up to buf.size() bytes from `pos` onwards. At the end of the data it returns
  // 0, which the stream takes as end of input.
  ChunkStream stream([&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    const std::size_t n = std::min(buf.size(), data.size() - pos);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
    pos += n;
    return n;
  });
  std::vector<std::size_t> streamed;
  for (;;) {
    // next_chunk yields an error, a chunk, or an empty value once the input is exhausted.
    auto c = stream.next_chunk();
    ASSERT_TRUE(c);
    if (!*c) break;
    streamed.push_back((*c)->size());
  }
  // More than three chunks rules out a trivial agreement, such as a single chunk on both sides.
  EXPECT_GT(whole.size(), 3u);
  // Only the sequence of sizes is compared. Equal sizes from the same start mean equal cut points
  // and therefore equal chunk contents.
  EXPECT_EQ(whole, streamed);
}

// One server for the HTTP tests of this file; each test starts from no faults and
// zero counters.
class ServerTest : public ::testing::Test {
 protected:
  // gtest runs this once for each suite built on the fixture, FaultTest included. Each time it
  // builds the tree and a server kept in the static pointers.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    write_tree(*dir_ / "rel");
    // The length is given explicitly because the literal contains a \x00 byte. Without it the
    // string_view would stop there.
    ASSERT_TRUE(write_file(*dir_ / "launcher.exe", std::string_view("MZ\x90\x00launcher-bytes", 18)));
    TestServerOptions o;
    o.release_dir = *dir_ / "rel";
    o.version = "1.0.0";
    o.launcher_file = *dir_ / "launcher.exe";
    // If start fails, the ASSERT leaves server_ null. SetUp's ASSERT_NE then fails every test in
    // the suite instead of crashing.
    auto s = TestServer::start(o);
    ASSERT_TRUE(s) << s.error().chain();
    server_ = new TestServer(std::move(*s));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    // One control request carries all the resets. Counters then reflect only the current test's
    // requests, and no fault from an earlier case leaks into the next.
    ASSERT_TRUE(server_->control({{"clearFaults", true}, {"resetCounters", true}, {"health", nullptr}}));
  }

  // Each call makes a new client. Fault cases pass a 1-second read timeout so stalled or silent
  // replies fail quickly.
  static httplib::Client client(int read_timeout_s = 10) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(read_timeout_s, 0);
    return c;
  }
  static json manifest() {
    auto res = client().Get("/api/v1/dist/manifest.json");
    EXPECT_TRUE(res && res->status == 200);
    // On a transport failure this returns a null json. Callers indexing it get nothing useful,
    // while the EXPECT has already recorded the failure.
    return res ? json::parse(res->body) : json();
  }
  // files[3] is UEHalvorn.exe under the sorted order. It is the large file, so it has more than
  // one chunk.
  static std::string first_chunk() { return manifest()["manifest"]["files"][3]["chunks"][0]["hash"]; }

  static inline TempDir* dir_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

TEST_F(ServerTest, ServesWhatRebuildsThePublishedFiles) {
  const auto env = manifest();
  // Verification uses the key the server reports through its own API, not the envelope's
  // publicKeyHex. A swapped key in the envelope would therefore fail here.
  const auto payload = verified_payload(env["signedToken"], server_->public_key_hex());
  ASSERT_TRUE(payload);
  const auto m = json::parse(*payload);
  EXPECT_EQ(m["version"], "1.0.0");
  // Every chunk entry is counted, including those shared by the two paks, because each one is
  // fetched separately.
  std::uint64_t references = 0;
  for (const auto& f : m["files"]) {
    std::string rebuilt;
    for (const auto& c : f["chunks"]) {
      ++references;
      auto res = client().Get("/api/v1/dist/chunks/" + c["hash"].get<std::string>());
      ASSERT_TRUE(res && res->status == 200);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
      // Decoded chunks are appended in manifest order. The rebuilt bytes must hash to the file's
      // sha256.
      rebuilt += zstd_decode(res->body);
    }
    EXPECT_EQ(hex_sha(rebuilt), f["sha256"]) << f["path"];
  }
  auto missing = client().Get("/api/v1/dist/chunks/" + std::string(64, '0'));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto other = client().Get("/api/v1/nothing-here");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  const auto state = server_->state();
  ASSERT_TRUE(state);
  // The missing-chunk request is still counted under chunks, hence references + 1. The unknown
  // path falls under "other".
  EXPECT_EQ((*state)["counters"]["chunks"], references + 1);
  EXPECT_EQ((*state)["counters"]["manifest"], 1);
  EXPECT_EQ((*state)["counters"]["other"], 1);
  // b.pak and a.pak hold the same bytes, so their chunks were asked for twice each.
  const std::string shared = m["files"][0]["chunks"][0]["hash"];
  // value_or(0) turns a failed query into 0, so it fails the comparison instead of throwing.
  EXPECT_EQ(server_->chunk_requests(shared).value_or(0), 2u);
}

TEST_F(ServerTest, HealthDefaultsAndChanges) {
  auto before = client().Get("/api/v1/health");
  ASSERT_TRUE(before && before->status == 200);
  const auto h = json::parse(before->body);
  EXPECT_EQ(h["publicKeyHex"], server_->public_key_hex());
  EXPECT_EQ(h["onlinePlayers"], 0);
  // The test expects a null value to remove the field from the health reply, while the other
  // values set theirs.
  ASSERT_TRUE(server_->set_health({{"onlinePlayers", 12}, {"relayHost", "127.0.0.1"}, {"publicKeyHex", nullptr}}));
  auto after = client().Get("/api/v1/health");
  ASSERT_TRUE(after);
  const auto h2 = json::parse(after->body);
  EXPECT_EQ(h2["onlinePlayers"], 12);
  EXPECT_EQ(h2["relayHost"], "127.0.0.1");
  EXPECT_FALSE(h2.contains("publicKeyHex"));
}

TEST_F(ServerTest, LauncherMetadataIsSignedAndNamesTheDownload) {
  auto res = client().Get("/api/v1/dist/launcher-meta.json");
  ASSERT_TRUE(res && res->status == 200);
  const auto env = json::parse(res->body);
  const auto payload = verified_payload(env["signedToken"], server_->public_key_hex());
  ASSERT_TRUE(payload);
  const auto meta = json::parse(*payload);
  const auto file = read_file(*dir_ / "launcher.exe");
  ASSERT_TRUE(file);
  // The whole object is compared, so any extra or missing field in the signed metadata fails.
  EXPECT_EQ(meta, json({{"type", "launcher_meta"},
                        {"launcherVersion", "2.2.13"},
                        {"size", file->size()},
                        {"sha256", hex_sha(*file)},
                        {"downloadPath", "/download/HalvornLauncher.exe"}}));
  EXPECT_EQ(env["launcherMeta"], meta);
  // The download is requested through the path named in the signed metadata, not a hard-coded one.
  auto download = client().Get(meta["downloadPath"].get<std::string>());
  ASSERT_TRUE(download && download->status == 200);
  EXPECT_EQ(download->body, *file);
  // SetUp zeroed the counters, so this single download is the only one counted.
  EXPECT_EQ(server_->count(Endpoint::Download).value_or(0), 1u);
}

// One faulted request per case, compared with the unfaulted reply of the same path.
struct FaultCase {
  // Also used as the parameterised test's name.
  const char* name;
  // Selects the request path and the key under which the fault is sent to the server.
  Endpoint endpoint;
  // Sent unchanged as the fault description for that endpoint.
  json fault;
  // Read timeout for the faulted requests. It is 1 second for the stalled and silent cases, so
  // they fail fast.
  int read_timeout_s;
  // `res` is the faulted reply, `good` the body of an unfaulted one, `again` repeats
  // the request.
  std::function<void(const httplib::Result& res, const std::string& good,
                     const std::function<httplib::Result()>& again)>
      check;
};

// Stable test names for CTest's discovery (the default would print the bytes).
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

void expect_failed(const httplib::Result& res, const std::string&, const std::function<httplib::Result()>&) {
  // httplib's Result is false when no complete reply arrives. If a reply did arrive, its status is
  // printed to show what came back.
  EXPECT_FALSE(res) << "status " << (res ? res->status : 0);
}

json envelope_of(const httplib::Result& res) {
  EXPECT_TRUE(res && res->status == 200);
  return res ? json::parse(res->body) : json();
}

// The array size must equal the number of entries listed, and each entry becomes one test
// instance.
const std::array<FaultCase, 19> kFaultCases = {{
    {"status_with_html_page",
     Endpoint::Chunks,
     {{"status", 503}},
     10,
     [](auto& res, auto&, auto&) {
       ASSERT_TRUE(res);
       EXPECT_EQ(res->status, 503);
       // The 503 comes with an HTML page rather than JSON, as a proxy error page might.
       EXPECT_THAT(res->body, HasSubstr("<h1>503 Service Unavailable</h1>"));
       EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/html"));
     }},
    {"status_200_with_own_body",
     Endpoint::Health,
     {{"status", 200}, {"body", "[1,2]"}, {"contentType", "application/json"}},
     10,
     [](auto& res, auto&, auto&) {
       ASSERT_TRUE(res);
       EXPECT_EQ(res->status, 200);
       // A 200 status with a foreign body checks that clients do not trust the status alone.
       EXPECT_EQ(res->body, "[1,2]");
     }},
    {"corrupt_once_then_good",
     Endpoint::Chunks,
     {{"corrupt", 1}, {"times", 1}},
     10,
     [](auto& res, auto& good, auto& again) {
       ASSERT_TRUE(res);
       EXPECT_EQ(res->body.size(), good.size());
       // With corrupt 1 and times 1, the first reply keeps its length but differs in content. The
       // next request is expected to be good again.
       EXPECT_NE(res->body, good);
       auto next = again();
       ASSERT_TRUE(next);
       EXPECT_EQ(next->body, good);
     }},
    {"skip_one_then_fail_once",
     Endpoint::Chunks,
     {{"skip", 1}, {"times", 1}, {"status", 500}},
     10,
     [](auto& res, auto& good, auto& again) {
       ASSERT_TRUE(res);
       // Example: skip 1, times 1, status 500. Request one passes untouched, request two gets 500,
       // and request three is good because the single use is spent.
       EXPECT_EQ(res->body, good);
       auto second = again();
       ASSERT_TRUE(second);
       EXPECT_EQ(second->status, 500);
       auto third = again();
       ASSERT_TRUE(third);
       EXPECT_EQ(third->body, good);
     }},
    {"oversized_chunk",
     Endpoint::Chunks,
     {{"padTo", 8 * 1024 * 1024 + 1}},
     10,
     [](auto& res, auto& good, auto&) {
       ASSERT_TRUE(res);
       // The body is padded to 8 MiB plus one byte. The real body stays as its prefix.
       EXPECT_EQ(res->body.size(), 8u * 1024 * 1024 + 1);
       EXPECT_EQ(res->body.substr(0, good.size()), good);
     }},
    {"truncated_body", Endpoint::Chunks, {{"delivery", "truncate"}}, 10, expect_failed},
    {"stalled_body", Endpoint::Chunks, {{"delivery", "stall"}}, 1, expect_failed},
    {"chunked_without_length",
     Endpoint::Download,
     {{"delivery", "chunked"}},
     10,
     [](auto& res, auto& good, auto&) {
       ASSERT_TRUE(res);
       // In chunked delivery there is no Content-Length, but the reassembled body must still be
       // exact.
       EXPECT_FALSE(res->has_header("Content-Length"));
       EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
       EXPECT_EQ(res->body, good);
     }},
    {"longer_than_signed",
     Endpoint::Download,
     {{"extraBytes", 1}},
     10,
     [](auto& res, auto& good, auto&) {
       ASSERT_TRUE(res);
       // extraBytes 1 appends a single NUL byte after the real body.
       EXPECT_EQ(res->body, good + std::string(1, '\0'));
     }},
    {"shorter_than_signed",
     Endpoint::Download,
     {{"extraBytes", -1}},
     10,
     [](auto& res, auto& good, auto&) {
       ASSERT_TRUE(res);
       // extraBytes -1 drops the last byte of the real body.
       EXPECT_EQ(res->body, good.substr(0, good.size() - 1));
     }},
    {"oversized_content_length", Endpoint::Download, {{"contentLength", 67108865}}, 10, expect_failed},
    {"wrong_digest",
     Endpoint::Download,
     {{"corrupt", 1}},
     10,
     [](auto& res, auto& good, auto&) {
       ASSERT_TRUE(res);
       EXPECT_EQ(res->body.size(), good.size());
       // Same size but a different digest: only a hash check against the signed sha256 can catch
       // it.
       EXPECT_NE(hex_sha(res->body), hex_sha(good));
     }},
    {"silent_health", Endpoint::Health, {{"silent", true}}, 1, expect_failed},
    {"delayed_reply_still_good",
     Endpoint::Health,
     {{"delayMs", 200}},
     10,
     [](auto& res, auto& good, auto&) {
       ASSERT_TRUE(res);
       // A 200 ms delay is well under the 10-second timeout, so the reply must arrive unchanged.
       EXPECT_EQ(res->body, good);
     }},
    {"manifest_bad_signature",
     Endpoint::Manifest,
     {{"envelope", "badSignature"}},
     10,
     [](auto& res, auto& good, auto&) {
       const auto env = envelope_of(res);
       // With a bad signature, the token fails even against the envelope's own key, while the
       // unsigned copy is left as it was.
       EXPECT_FALSE(verified_payload(env["signedToken"], env["publicKeyHex"]));
       EXPECT_EQ(env["manifest"], json::parse(good)["manifest"]);
     }},
    {"manifest_divergent_copy",
     Endpoint::Manifest,
     {{"envelope", "diverge"}},
     10,
     [](auto& res, auto&, auto&) {
       const auto env = envelope_of(res);
       const auto payload = verified_payload(env["signedToken"], env["publicKeyHex"]);
       ASSERT_TRUE(payload);
       EXPECT_EQ(json::parse(*payload)["version"], "1.0.0");
       // The signed payload still says 1.0.0 while the copy beside it claims another version.
       // Readers must trust only the signed one.
       EXPECT_EQ(env["manifest"]["version"], "1.0.0-unsigned");
     }},
    {"manifest_without_copy",
     Endpoint::Manifest,
     {{"envelope", "omitCopy"}},
     10,
     [](auto& res, auto&, auto&) {
       const auto env = envelope_of(res);
       // The copy is gone, but the token alone still verifies and carries the manifest.
       EXPECT_FALSE(env.contains("manifest"));
       EXPECT_TRUE(verified_payload(env["signedToken"], env["publicKeyHex"]));
     }},
    {"manifest_signed_over_segment",
     Endpoint::Manifest,
     {{"envelope", "signSegment"}},
     10,
     [](auto& res, auto&, auto&) {
       const auto env = envelope_of(res);
       EXPECT_FALSE(verified_payload(env["signedToken"], env["publicKeyHex"]));
       // Signed over the encoded segment, the token fails the payload-bytes check and passes only
       // the segment check.
       EXPECT_TRUE(verified_payload(env["signedToken"], env["publicKeyHex"], true));
     }},
    {"launcher_meta_divergent_copy",
     Endpoint::LauncherMeta,
     {{"envelope", "diverge"}},
     10,
     [](auto& res, auto&, auto&) {
       const auto env = envelope_of(res);
       const auto payload = verified_payload(env["signedToken"], env["publicKeyHex"]);
       ASSERT_TRUE(payload);
       const json meta = json::parse(*payload);
       // The unsigned copy reports a size one byte larger than the signed size.
       EXPECT_EQ(env["launcherMeta"]["size"], meta["size"].get<int>() + 1);
     }},
}};

class FaultTest : public ServerTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Maps an endpoint to a GET path. For chunks this fetches the manifest to name the exe's first
  // chunk.
  static std::string path_of(Endpoint e) {
    switch (e) {
      case Endpoint::Health:
        return "/api/v1/health";
      case Endpoint::Manifest:
        return "/api/v1/dist/manifest.json";
      case Endpoint::LauncherMeta:
        return "/api/v1/dist/launcher-meta.json";
      case Endpoint::Chunks:
        return "/api/v1/dist/chunks/" + first_chunk();
      case Endpoint::Download:
        return kDefaultDownloadPath;
      case Endpoint::Announce:  // POST; its faults are checked by TrackerListsPeersOfTheSameRelease
      case Endpoint::Other:
        break;
    }
    // Announce and Other have no GET path here and fall through to a path the server does not
    // serve.
    return "/nothing";
  }
};

TEST_P(FaultTest, ChangesTheReplyAsPromised) {
  const auto& c = GetParam();
  // The path is worked out before the fault is installed. For chunks this means the manifest
  // request behind it is never faulted.
  const std::string path = path_of(c.endpoint);
  // The baseline reply is taken before the fault exists. Checks compare the faulted replies
  // against its body.
  auto good = client().Get(path);
  ASSERT_TRUE(good && good->status == 200);
  // Faults are sent as an object keyed by endpoint name, with the case's description as the value.
  ASSERT_TRUE(server_->control({{"faults", {{std::string(endpoint_name(c.endpoint)), c.fault}}}}));
  auto again = [&] { return client(c.read_timeout_s).Get(path); };
  // The first faulted request is passed in as `res`. Cases that need the later behaviour call
  // `again` for more requests.
  c.check(again(), good->body, again);
}

// Names come from FaultCase::name, which also keeps the names valid for test discovery.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, ChunkFaultCanTargetOneHash) {
  const auto files = manifest()["manifest"]["files"];
  const std::string a = files[3]["chunks"][0]["hash"];
  const std::string b = files[3]["chunks"][1]["hash"];
  // A fault with a hash set is expected to hit only requests for that chunk. Chunk `a` is still
  // served normally.
  ASSERT_TRUE(server_->set_fault(Endpoint::Chunks, Fault{.hash = b, .status = 404}));
  auto ra = client().Get("/api/v1/dist/chunks/" + a);
  auto rb = client().Get("/api/v1/dist/chunks/" + b);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->status, 200);
  EXPECT_EQ(rb->status, 404);
}

TEST_F(ServerTest, ControlRejectsMalformedRequests) {
  const std::array<std::pair<json, const char*>, 6> cases = {{
      {{{"bogus", 1}}, "Unknown control key \"bogus\""},
      {{{"faults", {{"nowhere", json::object()}}}}, "Unknown endpoint \"nowhere\""},
      {{{"faults", {{"chunks", {{"corupt", 1}}}}}}, "Unknown fault key \"corupt\""},
      {{{"faults", {{"chunks", {{"delivery", "sideways"}}}}}}, "delivery"},
      {{{"publish", json::object()}}, "needs \"releaseDir\""},
      {{{"launcher", {{"file", "/nonexistent/launcher.exe"}, {"version", "1.0.0"}}}}, "Cannot read launcher file"},
  }};
  // Each malformed request must be refused, with an error chain containing the expected text.
  for (const auto& [request, message] : cases) {
    const auto r = server_->control(request);
    ASSERT_FALSE(r) << request.dump();
    EXPECT_THAT(r.error().chain(), HasSubstr(message)) << request.dump();
  }
  // The third and fourth requests named a valid endpoint. An empty fault list shows that a
  // rejected request applies nothing, not even in part.
  const auto state = server_->state();
  ASSERT_TRUE(state);
  EXPECT_TRUE((*state)["faults"].empty());
}

// The tracker lists the other peers that announced the same release version, with the
// address each came from, and counts seeds and leechers including the announcer. A
// faulted or unreadable announce records nothing.
TEST_F(ServerTest, TrackerListsPeersOfTheSameRelease) {
  // A seed reports all 4 chunks and a leecher 1, so isSeed and haveChunks can be told apart in the
  // replies.
  const auto announce = [](const std::string& id, const std::string& version, bool seed) {
    const json body = {{"peerId", id},
                       {"peerShortId", 7},
                       {"version", version},
                       {"tcpPort", 40000},
                       {"udpPort", 40001},
                       {"lanAddrs", {"10.1.2.3:40000"}},
                       {"haveChunks", seed ? 4 : 1},
                       {"totalChunks", 4},
                       {"isSeed", seed},
                       {"uploadCapKbps", 0}};
    return client().Post("/api/v1/dist/swarm/announce", body.dump(), "application/json");
  };
  // A version no other test announces, so only this test's peers appear in its swarm.
  const std::string version = "tracker-test-1";
  auto first = announce("peer-a", version, false);
  ASSERT_TRUE(first && first->status == 200);
  // The announcer is never listed as its own peer, but it is counted: one leecher, no seeders.
  EXPECT_EQ(json::parse(first->body), json::parse(R"({"peers":[],"seeders":0,"leechers":1,"observedIp":"127.0.0.1"})"));

  auto second = announce("peer-b", version, true);
  ASSERT_TRUE(second && second->status == 200);
  EXPECT_EQ(second->get_header_value("Content-Type"), "application/json");
  // The exact text pins field order and formatting. sameLan is true because both peers came from
  // 127.0.0.1.
  EXPECT_EQ(second->body,
            R"({"peers":[{"peerId":"peer-a","peerShortId":7,"ip":"127.0.0.1","tcpPort":40000,"udpPort":40001,)"
            R"("lanAddrs":["10.1.2.3:40000"],"sameLan":true,"haveChunks":1,"totalChunks":4,"isSeed":false}],)"
            R"("seeders":1,"leechers":1,"observedIp":"127.0.0.1"})");

  auto other = announce("peer-c", "tracker-test-2", true);
  ASSERT_TRUE(other && other->status == 200);
  // A different version forms its own swarm, so peer-c sees neither peer-a nor peer-b.
  EXPECT_TRUE(json::parse(other->body)["peers"].empty());

  // times 1 limits the 503 to the next announce. peer-d is then never recorded.
  ASSERT_TRUE(server_->set_fault(Endpoint::Announce, Fault{.times = 1, .status = 503}));
  auto faulted = announce("peer-d", version, false);
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 503);
  for (const char* bad : {"not json", R"({"version":"tracker-test-1"})", R"({"peerId":"x","version":1})",
                          R"({"peerId":"x","version":"tracker-test-1","tcpPort":70000})"}) {
    auto r = client().Post("/api/v1/dist/swarm/announce", bad, "application/json");
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
  }
  auto again = announce("peer-a", version, false);
  ASSERT_TRUE(again && again->status == 200);
  const auto listed = json::parse(again->body)["peers"];
  // peer-a, announcing again, sees only peer-b. peer-d and the four rejected bodies left no
  // entries, and peer-c is in another version.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["peerId"], "peer-b");
  EXPECT_EQ(listed[0]["isSeed"], true);

  const auto state = server_->state();
  ASSERT_TRUE(state);
  // Counted announces: 3 good, 1 faulted, 4 rejected, and peer-a's repeat, 9 in all. Faulted and
  // rejected requests still count.
  EXPECT_EQ((*state)["counters"]["announce"], 9);
  // peer-a announced twice but is listed once.
  EXPECT_EQ((*state)["swarm"][version], json({"peer-a", "peer-b"}));
  EXPECT_EQ((*state)["swarm"]["tracker-test-2"], json({"peer-c"}));
}

TEST(SwarmTrackerTest, ForgetsPeersNotHeardFromForTheirLifetime) {
  SwarmTracker tracker;
  // Times are passed in explicitly, so the test moves the clock without waiting.
  const auto t0 = SwarmTracker::Clock::now();
  const auto body = [](const char* id) { return json{{"peerId", id}, {"version", "1"}, {"tcpPort", 1}}.dump(); };
  ASSERT_TRUE(tracker.announce(body("old"), "192.0.2.1", t0));
  ASSERT_TRUE(tracker.announce(body("fresh"), "192.0.2.2", t0 + SwarmTracker::kPeerTtl));
  // At t0 + kPeerTtl + 1s, "old" was last heard kPeerTtl + 1s ago and is dropped. "fresh" was
  // heard 1s ago and stays. The announcer "new" is not listed.
  auto reply = tracker.announce(body("new"), "192.0.2.2", t0 + SwarmTracker::kPeerTtl + std::chrono::seconds(1));
  ASSERT_TRUE(reply);
  const auto peers = json::parse(*reply)["peers"];
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["peerId"], "fresh");
  // sameLan is true because "fresh" and "new" announced from the same address.
  EXPECT_EQ(peers[0]["sameLan"], true);
  EXPECT_EQ(peers[0]["ip"], "192.0.2.2");
}

// A server started without a release has none until one is published; publishing
// again replaces the release, and chunks of the old one are gone.
TEST(ServerLifecycleTest, PublishesAndRepublishesWhileRunning) {
  TempDir dir;
  // Without options the server starts with no release, so the manifest is 404 until something is
  // published.
  auto server = TestServer::start();
  ASSERT_TRUE(server) << server.error().chain();
  httplib::Client c("127.0.0.1", server->port());
  auto none = c.Get("/api/v1/dist/manifest.json");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);

  ASSERT_TRUE(write_file(dir / "v1/UEHalvorn.exe", make_content(600 * 1024, 1)));
  ASSERT_TRUE(server->publish(dir / "v1", "1.0.0"));
  const auto old_chunk =
      json::parse(c.Get("/api/v1/dist/manifest.json")->body)["manifest"]["files"][0]["chunks"][0]["hash"]
          .get<std::string>();
  ASSERT_TRUE(write_file(dir / "v2/UEHalvorn.exe", make_content(600 * 1024, 2)));
  // The extra JSON carries the patch notes, which are expected in the signed payload.
  ASSERT_TRUE(server->publish(dir / "v2", "1.0.1", {{"patchNotes", {"new"}}}));
  const auto env = json::parse(c.Get("/api/v1/dist/manifest.json")->body);
  const auto payload = verified_payload(env["signedToken"], server->public_key_hex());
  ASSERT_TRUE(payload);
  EXPECT_EQ(json::parse(*payload)["version"], "1.0.1");
  EXPECT_EQ(json::parse(*payload)["patchNotes"], json({"new"}));
  // After republishing, the test expects v1's first chunk to be gone rather than still served.
  EXPECT_EQ(c.Get("/api/v1/dist/chunks/" + old_chunk)->status, 404);
}

TEST(ServerLifecycleTest, KeyFileIsCreatedOnceAndReusedAcrossStarts) {
  TempDir dir;
  const auto key_file = dir / "k.hex";
  const auto bin = test_server_binary();
  ASSERT_TRUE(bin);
  std::vector<std::string> keys;
  for (int start = 0; start < 2; ++start) {
    SpawnOptions o;
    o.err = Stream::Inherit;
    // stderr is inherited so the server's messages show up in the test log if a start fails.
    auto child = ChildProcess::spawn({bin->string(), "--key-file", key_file.string()}, o);
    ASSERT_TRUE(child);
    // The server reports readiness as a first stdout line "LISTENING <port>", waited for up to 60
    // seconds.
    const auto line = child->read_stdout_line(std::chrono::seconds(60));
    ASSERT_TRUE(line) << line.error().chain();
    ASSERT_THAT(*line, ::testing::StartsWith("LISTENING "));
    // "LISTENING " is 10 characters, so substr(10) leaves just the port number.
    httplib::Client c("127.0.0.1", std::stoi(line->substr(10)));
    auto health = c.Get("/api/v1/health");
    ASSERT_TRUE(health);
    keys.push_back(json::parse(health->body)["publicKeyHex"]);
    // A clean shutdown on terminate must exit with code 0.
    EXPECT_EQ(child->terminate().exit_code, 0);
  }
  const auto stored = SigningKey::load_or_create(key_file);
  ASSERT_TRUE(stored);
  // Both starts must report the key stored in the file. The first start created it and the second
  // reused it.
  EXPECT_EQ(keys, std::vector<std::string>(2, stored->public_key_hex()));
}

TEST(ServerLifecycleTest, BadCommandLinesEndWithAMessage) {
  const auto bin = test_server_binary();
  ASSERT_TRUE(bin);
  const std::array<std::pair<std::vector<std::string>, const char*>, 4> cases = {{
      {{"--fault", "nowhere={}"}, "Unknown endpoint"},
      {{"--fault", "chunks"}, "ENDPOINT=JSON"},
      {{"--launcher-file", "/nonexistent"}, "go together"},
      {{"--release-dir", "/nonexistent/release"}, "Publishing /nonexistent/release failed"},
  }};
  for (const auto& [args, message] : cases) {
    std::vector<std::string> argv = {bin->string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_process(argv, {}, std::chrono::seconds(30));
    ASSERT_TRUE(r);
    // Each bad command line must exit with code 2, print the reason on stderr, and leave stdout
    // empty.
    EXPECT_EQ(r->exit_code, 2) << args[0];
    EXPECT_THAT(r->err, HasSubstr(message)) << args[0];
    EXPECT_EQ(r->out, "");
  }
}

TEST(RunProcessTest, CapturesOutputExitCodeAndEnvironment) {
  struct Case {
    std::string script;
    std::vector<EnvChange> env;
    int code;
    std::string out;
    std::string err;
  };
  // ${HOME-unset} expands to "unset" only when HOME is absent, so the third case shows that
  // nullopt removes the variable, not just empties it.
  const std::array<Case, 3> cases = {{
      {"echo out; echo err >&2; exit 3", {}, 3, "out\n", "err\n"},
      {"printf %s \"$ORV_X\"", {{"ORV_X", "set"}}, 0, "set", ""},
      {"printf %s \"${HOME-unset}\"", {{"HOME", std::nullopt}}, 0, "unset", ""},
  }};
  for (const auto& c : cases) {
    const auto r = run_process({"/bin/sh", "-c", c.script}, c.env, std::chrono::seconds(30));
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(RunProcessTest, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  // The child starts a grandchild that would outlive it; both must be gone.
  const auto r = run_process({"/bin/sh", "-c", "sleep 30 & echo started; wait"}, {}, std::chrono::milliseconds(500));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  // Output written before the kill is still captured.
  EXPECT_EQ(r->out, "started\n");
}

}  // namespace
}  // namespace orv::test
