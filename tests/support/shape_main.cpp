// release_shape: writes a large release made without its data (support/release_shape.h)
// as static files, for measuring the launcher's manifest step on releases of the
// largest honest size (scripts/bench-cases/manifest-scale serves them).
//
// Usage: release_shape --files N [--bytes B] [--tiny] [--no-unsigned-copy] [--seed S]
//                      --key-file FILE --out DIR
// Prints one line: files, chunk records, total bytes, manifest and envelope sizes.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "support/release_shape.h"

int main(int argc, char** argv) {
  CLI::App app("release_shape");
  orv::test::ReleaseShape shape;
  bool no_copy = false;
  std::string key_file;
  std::string out;
  app.add_option("--files", shape.files)->required();
  app.add_option("--bytes", shape.total_bytes);
  app.add_flag("--tiny", shape.tiny_files);
  app.add_flag("--no-unsigned-copy", no_copy);
  app.add_option("--seed", shape.seed);
  app.add_option("--key-file", key_file)->required();
  app.add_option("--out", out)->required();
  CLI11_PARSE(app, argc, argv);
  shape.unsigned_copy = !no_copy;
  auto key = orv::test::SigningKey::load_or_create(key_file);
  if (!key) {
    std::fprintf(stderr, "release_shape: %s\n", key.error().chain().c_str());
    return 1;
  }
  auto rel = orv::test::make_release_shape(shape, *key);
  if (rel) {
    if (auto written = orv::test::write_release_shape(*rel, out); !written) {
      std::fprintf(stderr, "release_shape: %s\n", written.error().chain().c_str());
      return 1;
    }
  }
  if (!rel) {
    std::fprintf(stderr, "release_shape: %s\n", rel.error().chain().c_str());
    return 1;
  }
  std::printf("files %zu chunk_records %zu total_bytes %llu manifest_mib %.1f envelope_mib %.1f\n", shape.files,
              rel->chunk_records, static_cast<unsigned long long>(rel->total_bytes),
              static_cast<double>(rel->payload_bytes) / (1 << 20), static_cast<double>(rel->envelope.size()) / (1 << 20));
  return 0;
}
