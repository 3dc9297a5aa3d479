/*
 * Makes Ed25519 keys with libsodium and builds the signed texts the test server publishes. Every
 * key comes from a 32-byte seed through from_seed, which first makes sure libsodium is
 * initialised; generate draws a random seed, and load_or_create reads a seed from a hex file or
 * writes a new one there. The token, envelope and launcher-metadata helpers build their texts by
 * hand or with nlohmann, keeping key order and quoting exact.
 */
#include "support/signing.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <sodium.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "support/release_tree.h"

namespace orv::test {

namespace {

void ensure_sodium() {
  // A function-local static, so sodium_init runs once even when the first calls come from several
  // threads at once; a failure aborts, since no key could be made.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

std::string json_string(std::string_view text) {
  // Quotes text as a JSON string without escaping non-ASCII characters; invalid UTF-8 is replaced
  // instead of making dump throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status write_new_seed_file(const std::filesystem::path& file, const SigningKey::Seed& seed) {
  const std::string text = to_hex(seed) + "\n";
#ifdef _WIN32
  // The Windows test build: a fresh file (the key is for tests only).
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return fail("Cannot create key file " + file.string() + ": it exists");
  std::ofstream out(file, std::ios::binary);
  out << text;
  out.close();
  if (!out) return fail("Cannot write key file " + file.string());
  return {};
#else
  // O_EXCL makes the open fail when the file already exists, which load_or_create relies on to
  // notice another creator; mode 0600 keeps the seed readable by its owner only.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Cannot create key file " + file.string() + ": " + std::strerror(errno));
  // A short write counts as a failure, just like a failed one.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return fail("Cannot write key file " + file.string());
  return {};
#endif
}

}  // namespace

SigningKey SigningKey::from_seed(const Seed& seed) {
  ensure_sodium();
  SigningKey key;
  key.seed_ = seed;
  // Deterministic: the same seed always yields the same public and secret key.
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_key_.data(), seed.data());
  return key;
}

SigningKey SigningKey::generate() {
  ensure_sodium();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  return from_seed(seed);
}

Result<SigningKey> SigningKey::load_or_create(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    const SigningKey key = generate();
    auto written = write_new_seed_file(file, key.seed());
    // Another process may have created it at the same moment: then read that one.
    if (written || !std::filesystem::exists(file, ec)) {
      // Here the write failed and the file is still absent, so the error is final; when the write
      // failed but the file now exists, control falls through to reading it.
      if (!written) return fail(written.error());
      return key;
    }
  }
  const auto text = ORV_TRY(read_file(file));
  auto seed = parse_hex_digest32(text);
  if (!seed) return fail("Invalid key file " + file.string() + " (expected a 64-hex-digit seed)", seed.error());
  return from_seed(*seed);
}

std::string SigningKey::public_key_hex() const {
  return to_hex(public_key_);
}

std::array<std::uint8_t, 64> SigningKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key_.data());
  return sig;
}

std::array<std::uint8_t, 64> SigningKey::sign(std::string_view message) const {
  return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

std::string make_signed_token(std::string_view payload, const SigningKey& key, SignOver over) {
  const std::string segment =
      encode_base64url_nopad(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  // PayloadBytes signs the raw payload, SegmentText signs its base64url text, so one payload gives
  // different signatures under each.
  const auto sig = over == SignOver::PayloadBytes ? key.sign(payload) : key.sign(segment);
  return segment + "." + encode_base64url_nopad(sig);
}

std::string corrupt_token_signature(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::string(token);
  auto sig = decode_base64url_nopad(token.substr(dot + 1));
  // An undecodable or empty signature part leaves the token unchanged.
  if (!sig || sig->empty()) return std::string(token);
  (*sig)[sig->size() / 2] ^= 0x01;  // inside s or R, never the length
  return std::string(token.substr(0, dot)) + "." + encode_base64url_nopad(*sig);
}

std::string envelope_json(const EnvelopeParts& parts) {
  std::string out = "{";
  // copy_json is pasted verbatim, so the envelope is valid JSON only when that text is.
  if (parts.copy_json) out += json_string(parts.copy_key) + ":" + *parts.copy_json + ",";
  out += "\"signedToken\":" + json_string(parts.signed_token);
  out += ",\"publicKeyHex\":" + json_string(parts.public_key_hex);
  if (parts.webseed_max_mbps) {
    out += ",\"webseedMaxMbps\":" + nlohmann::json(*parts.webseed_max_mbps).dump();
  }
  return out + "}";
}

std::string launcher_meta_payload(const LauncherMetaFields& fields) {
  // ordered_json keeps insertion order, which fixes the key order and so the exact bytes returned.
  nlohmann::ordered_json j;
  j["type"] = fields.type;
  j["launcherVersion"] = fields.launcher_version;
  j["size"] = fields.size;
  j["sha256"] = fields.sha256;
  j["downloadPath"] = fields.download_path;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orv::test
