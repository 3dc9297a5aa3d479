// Pseudo-random numbers seeded from the system. Thread-safe: each thread has its own
// generator.
#pragma once

#include <cstdint>

namespace orv {

[[nodiscard]] std::uint64_t random_u64();
// Uniform in [0, bound); bound must be > 0.
[[nodiscard]] std::uint64_t random_below(std::uint64_t bound);

}  // namespace orv
