// Appending bytes to a byte buffer as one block copy.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace orv {

// Appends `data` to `to` as one block copy. A range insert would be a memmove, which the
// sanitized builds run a byte at a time: for large bodies and chunks that is most of
// such a build's time.
inline void append_bytes(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  const std::size_t at = to.size();
  to.resize(at + data.size());
  std::memcpy(to.data() + at, data.data(), data.size());
}

}  // namespace orv
