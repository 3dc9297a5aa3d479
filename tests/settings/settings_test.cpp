/*
 * Tests for parsing, loading, saving and defaulting the launcher's user settings.
 * parse_launcher_config must accept only a complete record: an object with the three known keys
 * (extra keys allowed), or an array of exactly three values. Loading must fall back to the full
 * defaults on any failure. Saving must write exact text that loads back equal. The local TempDir
 * wrapper gives the owner full permissions again before the folder goes, so a test that makes its
 * folder read-only can still be cleaned up.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// A temporary folder made writable again before it is removed.
struct TempDir {
  // Declared before path, so it is constructed first and path can read from it. The destructor
  // body below runs before this member is destroyed.
  test::TempDir dir{"orv-settings"};
  fs::path path = dir.path();
  ~TempDir() {
    // The error_code overload keeps a failed permission change from throwing out of a destructor.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
  }
};

void write(const fs::path& p, std::string_view text) {
  // The temporary stream is flushed and closed at the end of the statement. Binary mode writes the
  // bytes without newline translation.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Settings, ParseAcceptsOnlyWholeRecords) {
  struct Case {
    const char* text;
    bool usable;
  };
  // uploadCapKbps must be an integer that fits in 32 unsigned bits: -1, 4294967296 (2^32), 10240.5
  // and the string "5" all fail. Duplicate keys and a wrongly cased key fail too. Leading
  // whitespace is fine, but any trailing text fails, as does a string holding an invalid UTF-8
  // byte.
  const Case cases[] = {
      {R"({"installDir":"D:/G","seedingEnabled":false,"uploadCapKbps":0})", true},
      {" \t\r\n{\"uploadCapKbps\":1,\"installDir\":\"x\",\"seedingEnabled\":true} \n", true},
      {R"({"installDir":"x","seedingEnabled":true,"uploadCapKbps":1,"extra":{"deep":[1,{"a":null}]}})", true},
      {R"(["x", true, 5])", true},
      {R"({"installDir":"x","seedingEnabled":true})", false},
      {R"({"installDir":"x","seedingEnabled":true,"uploadCapKbps":-1})", false},
      {R"({"installDir":"x","seedingEnabled":true,"uploadCapKbps":4294967296})", false},
      {R"({"installDir":"x","seedingEnabled":true,"uploadCapKbps":10240.5})", false},
      {R"({"installDir":"x","seedingEnabled":true,"uploadCapKbps":"5"})", false},
      {R"({"installDir":null,"seedingEnabled":true,"uploadCapKbps":5})", false},
      {R"({"installDir":"x","installDir":"y","seedingEnabled":true,"uploadCapKbps":5})", false},
      {R"({"InstallDir":"x","seedingEnabled":true,"uploadCapKbps":5})", false},
      {R"(["x", true])", false},
      {R"(["x", true, 5, 6])", false},
      {R"({"installDir":"x","seedingEnabled":true,"uploadCapKbps":5} {})", false},
      {R"({"installDir":"x","seedingEnabled":true,"uploadCapKbps":5}x)", false},
      {"{\"installDir\":\"\xff\",\"seedingEnabled\":true,\"uploadCapKbps\":5}", false},
      {"", false},
      {"null", false},
  };
  // Only usability is checked here. The array form's contents are checked below.
  for (const auto& c : cases) EXPECT_EQ(parse_launcher_config(c.text).has_value(), c.usable) << c.text;
  auto arr = parse_launcher_config(R"(["x", false, 7])");
  ASSERT_TRUE(arr);
  // The array positions map to installDir, seedingEnabled and uploadCapKbps in that order.
  EXPECT_EQ(*arr, (LauncherUserConfig{"x", false, 7}));
}

TEST(Settings, LoadFallsBackToDefaultsAllTogether) {
  TempDir dir;
  const auto file = dir.path / "launcher_config.json";
  EXPECT_EQ(load_launcher_config_from(file), default_launcher_config());
  EXPECT_FALSE(fs::exists(file));  // reading never creates the file
  write(file, R"({"installDir":"/games/h","seedingEnabled":false})");
  // A record missing one field yields all the defaults, not a mix of read and default values.
  EXPECT_EQ(load_launcher_config_from(file), default_launcher_config());
  write(file, R"({"installDir":"/games/h","seedingEnabled":false,"uploadCapKbps":3})");
  EXPECT_EQ(load_launcher_config_from(file), (LauncherUserConfig{"/games/h", false, 3}));
  // A directory path is treated like an unreadable file.
  EXPECT_EQ(load_launcher_config_from(dir.path), default_launcher_config());  // a directory
}

TEST(Settings, SavedTextIsExactAndRoundTrips) {
  TempDir dir;
  const auto file = dir.path / "launcher_config.json";
  // The install dir mixes backslashes, quotes, a newline and a two-byte UTF-8 character. The
  // expected text shows these become \\, \" and \n, the UTF-8 bytes are written raw, indentation
  // is two spaces and there is no trailing newline.
  const LauncherUserConfig config{"C:\\Games\\\"Halvorn\"\n\xC3\xA9", false, 0};
  save_launcher_config_to(config, file);
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n  \"installDir\": \"C:\\\\Games\\\\\\\"Halvorn\\\"\\n\xC3\xA9\",\n  \"seedingEnabled\": false,\n"
            "  \"uploadCapKbps\": 0\n}");
  EXPECT_EQ(load_launcher_config_from(file), config);
}

#ifndef _WIN32
// Windows has no such folders: its read-only mark on a folder does not stop new files.
TEST(Settings, SaveIntoUnwritableFolderIsSilent) {
  // Root ignores permission bits, so the file would be created and the check would fail.
  if (geteuid() == 0) GTEST_SKIP() << "root can write anywhere";
  TempDir dir;
  // Read and execute only: the folder can be listed and entered, but no file can be created in it.
  fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
  // The save must neither throw nor report anything. The only evidence of failure is the missing
  // file.
  save_launcher_config_to(default_launcher_config(), dir.path / "launcher_config.json");
  EXPECT_FALSE(fs::exists(dir.path / "launcher_config.json"));
}
#endif

TEST(Settings, SaveOverAFolderIsSilentAndLeavesItAlone) {
  // No system opens a folder as a file, whoever runs the test.
  TempDir dir;
  const auto file = dir.path / "launcher_config.json";
  // The target name is a non-empty folder. The save must fail silently and leave the folder and
  // its contents in place.
  fs::create_directories(file / "inner");
  save_launcher_config_to(default_launcher_config(), file);
  EXPECT_TRUE(fs::is_directory(file / "inner"));
  EXPECT_EQ(load_launcher_config_from(file), default_launcher_config());
}

TEST(Settings, DefaultInstallDirFollowsTheGameExecutable) {
  TempDir dir;
  const auto game = dir.path / "game";
  fs::create_directories(game / "Launcher");
  // A folder with the executable's name must not count as the game executable.
  fs::create_directories(dir.path / "elsewhere" / "UEHalvorn.exe");  // a folder does not count
  write(game / "UEHalvorn.exe", "x");
  // A launcher next to the executable, or in a Launcher subfolder beneath it, gives the game
  // folder itself. Otherwise the result is a "Game" folder beside the launcher. No path at all, or
  // a bare file name, gives "./Game".
  EXPECT_EQ(default_install_dir_for(game / "HalvornLauncher"), game);
  EXPECT_EQ(default_install_dir_for(game / "Launcher" / "HalvornLauncher"), game);
  EXPECT_EQ(default_install_dir_for(dir.path / "elsewhere" / "HalvornLauncher"), dir.path / "elsewhere" / "Game");
  EXPECT_EQ(default_install_dir_for(std::nullopt), fs::path("./Game"));
  EXPECT_EQ(default_install_dir_for(fs::path("HalvornLauncher")), fs::path("./Game"));
}

}  // namespace
}  // namespace orv
