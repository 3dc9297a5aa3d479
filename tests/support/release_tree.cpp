/*
 * Generates deterministic release trees and contents, and reads files and trees back for tests.
 * All generated bytes come from splitmix64 state. ContentGen makes one draw per 64 KiB block to
 * choose vocabulary text or random bytes, then fills the block from the same state. For a given
 * seed and size, make_content in memory and write_generated on disk therefore produce the same
 * bytes, apart from the executable's first two bytes. plan_tree fixes paths and sizes,
 * write_release_tree streams each file with its own seed, and sha256_file and tree_digests hash
 * trees for comparison.
 */
#include "support/release_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/sha256.h"
#include "fastcdc/fastcdc.h"

namespace orv::test {

namespace {

// The unit of ContentGen's text-or-random choice; make_content and write_generated must step by
// the same size or their bytes diverge.
constexpr std::size_t kBlock = 64 * 1024;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Each 8 bytes take one draw, copied in host byte order. A tail of 1 to 7 bytes takes one more
// draw and keeps its first bytes, so 10 bytes use two draws.
void fill_random(std::uint8_t* out, std::size_t n, std::uint64_t& state) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = splitmix64(state);
    std::memcpy(out + i, &v, 8);
  }
  if (i < n) {
    const std::uint64_t v = splitmix64(state);
    std::memcpy(out + i, &v, n - i);
  }
}

// Log-like text built from a small vocabulary: compresses well but is not one repeated
// pattern, so chunk boundaries still vary.
void fill_text(std::uint8_t* out, std::size_t n, std::uint64_t& state) {
  // One draw per word; the last word is cut to end exactly at n, so with 3 bytes left "texture "
  // writes "tex".
  static constexpr std::string_view kWords[] = {"texture ", "mesh ",   "shader ", "LOD0 ",  "level_",   "actor ",
                                                "=1\n",     "true ",   "false ",  "0.500 ", "Halvorn ", "material ",
                                                "sound ",   "[Core] ", "path=",   "\n"};
  std::size_t i = 0;
  while (i < n) {
    const auto w = kWords[splitmix64(state) % std::size(kWords)];
    const std::size_t k = std::min(w.size(), n - i);
    std::memcpy(out + i, w.data(), k);
    i += k;
  }
}

struct Plan {
  std::string path;
  std::uint64_t size;
};

// Relative paths and sizes: the executable, then configuration files of a few KiB,
// then content packs sharing the rest.
std::vector<Plan> plan_tree(const TreeSpec& spec) {
  std::vector<Plan> plan;
  const std::size_t count = std::max<std::size_t>(spec.file_count, 1);
  // Configuration files appear only from 4 files on: a quarter of the count, at most 8. Eight
  // files give 1 executable, 2 configs and 5 packs.
  const std::size_t configs = count > 3 ? std::min<std::size_t>(count / 4, 8) : 0;
  const std::size_t packs = count - 1 - configs;
  std::uint64_t left = spec.total_bytes;
  // A lone executable takes every byte; otherwise it takes a sixteenth of the total plus 4,
  // clipped to what is left. For 8388608 bytes that is 524292.
  const std::uint64_t exe = packs == 0 && configs == 0 ? left : std::min<std::uint64_t>(left, left / 16 + 4);
  plan.push_back({spec.exe_rel_path, exe});
  left -= exe;
  for (std::size_t i = 0; i < configs; ++i) {
    const std::uint64_t sz = std::min<std::uint64_t>(left, 1024 + 997 * i);
    plan.push_back({"Game/Config/Default" + std::to_string(i) + ".ini", sz});
    left -= sz;
  }
  for (std::size_t i = 0; i < packs; ++i) {
    // Each pack takes an even share of what remains and the last takes the rest, so planned sizes
    // always sum to total_bytes: 7861271 bytes over 5 packs starts with 1572254.
    const std::uint64_t sz = i + 1 == packs ? left : left / (packs - i);
    plan.push_back({"Game/Content/Paks/pak" + std::to_string(i) + ".pak", sz});
    left -= sz;
  }
  return plan;
}

// Produces the bytes of make_content block by block, so big files never sit in memory.
class ContentGen {
 public:
  // text_fraction becomes a threshold out of 1024: 0.5 gives 512, about half the blocks as text;
  // 1.0 gives 1024, which every draw mod 1024 is below.
  ContentGen(std::uint64_t seed, double text_fraction)
      : state_(seed * 0x2545F4914F6CDD1DULL + 0x1234567),
        threshold_(static_cast<std::uint64_t>(text_fraction * 1024.0)) {}
  // Fills `n` bytes (at most one block) of the next block.
  void next_block(std::uint8_t* out, std::size_t n) {
    // The choice draw and the fill share one state, so each block's bytes depend on every block
    // before it.
    if (splitmix64(state_) % 1024 < threshold_)
      fill_text(out, n, state_);
    else
      fill_random(out, n, state_);
  }

 private:
  std::uint64_t state_;
  std::uint64_t threshold_;
};

}  // namespace

Bytes make_uncut_content(std::size_t chunks, std::uint64_t seed) {
  Bytes out = make_content(chunks * FASTCDC_MAX_SIZE, seed, 0.0);
  const std::uint64_t* gear = init_gear_table().data();
  std::uint64_t state = seed ^ 0x9E3779B97F4A7C15ULL;
  // Steps by FASTCDC_MAX_SIZE because, with no cut found, each chunk ends there and the chunker's
  // next scan starts at that offset.
  for (std::size_t start = 0; start < out.size(); start += FASTCDC_MAX_SIZE) {
    // The chunker's rolling hash from where it starts looking; a byte that would end the
    // chunk is drawn again (about one in 32 Ki, so the bytes stay random).
    std::uint64_t hash = 0;
    for (std::size_t i = FASTCDC_MIN_SIZE; i < FASTCDC_MAX_SIZE; ++i) {
      // Follows the chunker's switch of masks at FASTCDC_AVG_SIZE; the hash then rolls on with the
      // kept byte, as the chunker's will.
      const std::uint64_t mask = i < FASTCDC_AVG_SIZE ? FASTCDC_MASK_S : FASTCDC_MASK_L;
      std::uint8_t& byte = out[start + i];
      while ((((hash << 1) + gear[byte]) & mask) == 0) byte = static_cast<std::uint8_t>(splitmix64(state));
      hash = (hash << 1) + gear[byte];
    }
  }
  return out;
}

// Blocks fall on kBlock boundaries from offset 0, with the last one short: 100 KiB is 64 KiB, then
// 36 KiB.
Bytes make_content(std::uint64_t size, std::uint64_t seed, double text_fraction) {
  Bytes out(size);
  ContentGen gen(seed, text_fraction);
  for (std::size_t off = 0; off < size; off += kBlock)
    gen.next_block(out.data() + off, std::min<std::size_t>(kBlock, size - off));
  return out;
}

Status write_file(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("Cannot create directory " + path.parent_path().string() + ": " + ec.message());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return fail("Cannot open " + path.string() + " for writing: " + std::strerror(errno));
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes, so the check after it also catches write failures that buffering held back.
  f.close();
  if (!f) return fail("Cannot write " + path.string());
  return {};
}

Status write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  return write_file(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return fail("Cannot open " + path.string() + ": " + std::strerror(errno));
  // One read of the length the file has: the test server answers every chunk request
  // through here, and reading byte by byte made it the slowest part of a loopback sync.
  const std::streamoff length = f.tellg();
  std::string out;
  if (length > 0) {
    out.resize(static_cast<std::size_t>(length));
    f.seekg(0);
    f.read(out.data(), length);
    if (f.gcount() != length) return fail("Cannot read " + path.string());
  }
  // Whatever the length did not tell (a file that grew, or one without a length).
  out.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  // Reaching end of file sets eof and fail but not bad, so only a real read error fails here.
  if (f.bad()) return fail("Cannot read " + path.string());
  return out;
}

namespace {

// Streams one planned file to disk in 64 KiB blocks.
Status write_generated(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed, double text_fraction,
                       bool exe) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("Cannot create directory " + path.parent_path().string() + ": " + ec.message());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return fail("Cannot open " + path.string() + " for writing: " + std::strerror(errno));
  ContentGen gen(seed, text_fraction);
  Bytes block(kBlock);
  for (std::uint64_t off = 0; off < size; off += kBlock) {
    const std::size_t n = std::min<std::uint64_t>(kBlock, size - off);
    gen.next_block(block.data(), n);
    // Only the executable's first block is stamped, and only when it holds at least two bytes.
    if (exe && off == 0 && n >= 2) {
      block[0] = 'M';
      block[1] = 'Z';
    }
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
  }
  f.close();
  if (!f) return fail("Cannot write " + path.string());
  return {};
}

}  // namespace

Result<std::vector<TreeFile>> write_release_tree(const std::filesystem::path& dir, const TreeSpec& spec) {
  std::vector<TreeFile> files;
  std::uint64_t seed = spec.seed;
  for (const auto& p : plan_tree(spec)) {
    // Seeds run spec.seed + 1, + 2, and so on in plan order, so each file differs and a given spec
    // writes the same tree.
    auto written = write_generated(dir / p.path, p.size, ++seed, spec.text_fraction, p.path == spec.exe_rel_path);
    if (!written) return fail(written.error());
    files.push_back({p.path, p.size});
  }
  return files;
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail("Cannot open " + path.string() + ": " + std::strerror(errno));
  Sha256 h;
  std::vector<char> buf(1 << 20);
  // The final short read sets fail and ends the loop, but gcount still reports its bytes, which
  // are hashed.
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(f.gcount());
    if (n > 0) h.update(std::string_view(buf.data(), n));
  }
  if (f.bad()) return fail("Cannot read " + path.string());
  const auto digest = h.finish();
  return to_hex(digest);
}

std::map<std::string, std::string> tree_digests(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    // An entry with this name is skipped anywhere in the tree; for a directory, its contents are
    // not visited either.
    if (it->path().filename() == ".hv_chunks") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) {
      // Keys are '/'-separated and relative to dir; a file that fails to hash maps to "?" instead
      // of stopping the walk.
      out[std::filesystem::relative(it->path(), dir).generic_string()] = sha256_file(it->path()).value_or("?");
    }
  }
  return out;
}

}  // namespace orv::test
