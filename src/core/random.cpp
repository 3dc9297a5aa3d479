/*
 * Serves 64-bit random numbers from a per-thread Mersenne Twister, seeded once from eight draws of
 * the system's random device.
 */
#include "core/random.h"

#include <random>

namespace orv {

namespace {
std::mt19937_64& generator() {
  // Each thread builds and seeds its own generator on first use, so no lock is needed.
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return gen;
}
}  // namespace

std::uint64_t random_u64() { return generator()(); }

std::uint64_t random_below(std::uint64_t bound) {
  return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(generator());
}

}  // namespace orv
