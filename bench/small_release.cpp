// bench_small_release <dir> <files> <revision>: writes a deterministic release of
// <files> small files (1 byte to 20 KiB, about 10 KiB on average) into <dir>, which
// must not exist yet: the same bytes on every run and every machine. The files lie in
// nested folders as a game's loose assets do (Content/<kind>/<group>/<set>/, about 50
// files to a folder); every fourth one is text (compresses to about three quarters),
// the others are incompressible. Revision 0 is the release; revision r > 0 is the same
// release with 2 % of its files changed (every 50th, starting at the r-th): half of
// those keep their length and get new bytes, half get a new length too.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLargestFile = 20 * 1024;
constexpr std::size_t kFilesPerFolder = 50;
constexpr std::size_t kSetsPerGroup = 10;
constexpr std::size_t kGroupsPerKind = 20;
constexpr const char* kKinds[] = {"Textures", "Meshes",    "Sounds",    "Materials", "Blueprints",
                                  "Maps",     "Interface", "Particles", "Animations", "Fonts"};
constexpr const char* kExtensions[] = {".uasset", ".uexp", ".ubulk", ".umap"};

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// File i's folder below the release root.
std::string folder_of(std::size_t i) {
  const std::size_t folder = i / kFilesPerFolder;
  const std::size_t set = folder % kSetsPerGroup;
  const std::size_t group = (folder / kSetsPerGroup) % kGroupsPerKind;
  const std::size_t kind = folder / (kSetsPerGroup * kGroupsPerKind) % std::size(kKinds);
  const std::size_t round = folder / (kSetsPerGroup * kGroupsPerKind * std::size(kKinds));
  char text[160];
  // Past the first 100,000 files the kinds come round again under numbered names.
  std::snprintf(text, sizeof text, "Game/Content/%s%.0zu/Group%02zu/Set%zu", kKinds[kind], round, group, set);
  return text;
}

// File i's bytes in the given revision (0: the release itself).
std::string content_of(std::size_t i, unsigned revision) {
  const bool changed = revision > 0 && i % 50 == revision % 50;
  std::uint64_t state = i * 0x100000001B3ULL + (changed ? revision * 0x5851F42D4C957F2DULL : 0);
  std::uint64_t size = 1 + splitmix(state) % kLargestFile;
  if (changed && (i / 50) % 2 == 1) size = 1 + splitmix(state) % kLargestFile;  // a new length too
  std::string bytes(size, '\0');
  const bool text = i % 4 == 3;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint64_t at = 0; at < size;) {
    std::uint64_t word = splitmix(state);
    for (int b = 0; b < 8 && at < size; ++b, ++at, word >>= 8) {
      bytes[at] = text ? (at % 97 == 96 ? '\n' : kAlphabet[word & 63]) : static_cast<char>(word & 0xFF);
    }
  }
  return bytes;
}

bool write_file(const fs::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: bench_small_release <dir> <files> <revision>\n", stderr);
    return 2;
  }
  const fs::path dir = argv[1];
  const std::size_t files = std::strtoull(argv[2], nullptr, 10);
  const auto revision = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    std::fprintf(stderr, "bench_small_release: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  if (!write_file(dir / "UEHalvorn.exe", "MZ" + content_of(files, 0))) {
    std::fprintf(stderr, "bench_small_release: cannot write in %s\n", dir.c_str());
    return 1;
  }
  std::string made;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string folder = folder_of(i);
    std::error_code ec;
    if (folder != made) fs::create_directories(dir / folder, ec);
    made = folder;
    char name[64];
    std::snprintf(name, sizeof name, "Asset%06zu%s", i, kExtensions[i % std::size(kExtensions)]);
    if (ec || !write_file(dir / folder / name, content_of(i, revision))) {
      std::fprintf(stderr, "bench_small_release: cannot write %s/%s\n", folder.c_str(), name);
      return 1;
    }
  }
  return 0;
}
