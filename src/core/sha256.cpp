/*
 * Computes SHA-256 through OpenSSL's EVP digest calls, either incrementally with a Sha256 object
 * that owns one digest context or in a single call. The SHA256 algorithm is fetched once and
 * shared by every context. Any failed OpenSSL call prints a message and aborts, so no caller ever
 * sees an error value. finish re-initializes the context, so one object can hash one message after
 * another.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstdio>

namespace orv {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
};

namespace {
const EVP_MD* sha256_md() {
  // Fetched once: implicit fetches on every init cost a lock and a lookup.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
void check(int ok) {
  if (ok != 1) {
    std::fputs("SHA-256 engine failure\n", stderr);
    std::abort();
  }
}
}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr) check(0);
  check(EVP_DigestInit_ex(ctx_->md, sha256_md(), nullptr));
}

Sha256::~Sha256() {
  if (ctx_) EVP_MD_CTX_free(ctx_->md);
}

// A moved-from object holds a null ctx_, which the destructor and move assignment test before
// freeing.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (ctx_) EVP_MD_CTX_free(ctx_->md);
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) check(EVP_DigestUpdate(ctx_->md, data.data(), data.size()));
}

void Sha256::update(std::string_view data) {
  if (!data.empty()) check(EVP_DigestUpdate(ctx_->md, data.data(), data.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_->md, out.data(), &len));
  // Re-initializing here lets the next update begin a fresh message without building a new
  // context.
  check(EVP_DigestInit_ex(ctx_->md, sha256_md(), nullptr));
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr));
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace orv
