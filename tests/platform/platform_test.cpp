// The platform layer on the system the tests run on (Linux, or Windows under wine).
#include "platform/platform.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/temp_dir.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string utf8_of(const fs::path& p) {
  const auto text = p.u8string();
  return {text.begin(), text.end()};
}

fs::path path_of(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PlatformFileTest, WritesReadsAndReadsAtOffsets) {
  test::TempDir dir;
  const auto path = dir / "data.bin";
  write_text(path, "old content that is longer");
  NativeFile f = kNoFile;
  ASSERT_FALSE(open_file_write(path, f));
  // Bytes that a text-mode file would translate.
  const std::string content = std::string("line\r\nnext\n\x1a\0end", 15);
  std::size_t put = 0;
  ASSERT_FALSE(file_write(f, bytes_of(content), put));
  EXPECT_EQ(put, content.size());
  ASSERT_FALSE(sync_fd(f));
  ASSERT_FALSE(file_close(f));
  EXPECT_EQ(read_text(path), content);  // truncated, then written byte for byte

  ASSERT_FALSE(open_file_read(path, f));
  std::uint64_t length = 0;
  ASSERT_FALSE(file_length(f, length));
  EXPECT_EQ(length, content.size());
  std::vector<std::uint8_t> buffer(4);
  std::size_t got = 0;
  ASSERT_FALSE(file_read_at(f, 6, buffer, got));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), "next");
  ASSERT_FALSE(file_read_at(f, content.size() - 2, buffer, got));
  EXPECT_EQ(got, 2U);
  ASSERT_FALSE(file_read_at(f, content.size() + 10, buffer, got));
  EXPECT_EQ(got, 0U);  // past the end: nothing, no error
  std::vector<std::uint8_t> all(64);
  ASSERT_FALSE(file_read(f, all, got));
  EXPECT_GT(got, 0U);
  ASSERT_FALSE(file_close(f));
  EXPECT_TRUE(open_file_read(dir / "missing", f));
}

TEST(PlatformFileTest, RefusesLinkAsLastComponent) {
  test::TempDir dir;
  write_text(dir / "target", "secret");
  std::error_code ec;
  fs::create_symlink(dir / "target", dir / "link", ec);
  if (ec) GTEST_SKIP() << "cannot create a symbolic link here: " << ec.message();
  NativeFile f = kNoFile;
  EXPECT_TRUE(open_file_read(dir / "link", f));
  EXPECT_TRUE(open_file_write(dir / "link", f));
  EXPECT_EQ(read_text(dir / "target"), "secret");  // not truncated through the link
}

TEST(PlatformFileTest, DeleteRenameAndReadOnly) {
  test::TempDir dir;
  EXPECT_EQ(delete_file(dir / "absent"), std::errc::no_such_file_or_directory);
  write_text(dir / "a", "new");
  write_text(dir / "b", "old");
  ASSERT_FALSE(rename_replace(dir / "a", dir / "b"));
  EXPECT_EQ(read_text(dir / "b"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));

  EXPECT_FALSE(is_readonly(dir / "b"));
  ASSERT_FALSE(set_readonly(dir / "b", true));
  EXPECT_TRUE(is_readonly(dir / "b"));
  ASSERT_FALSE(set_readonly(dir / "b", false));
  EXPECT_FALSE(is_readonly(dir / "b"));
  EXPECT_FALSE(delete_file(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "b"));
}

// The stamp of an open file tells its states apart: unchanged it stays the same; a file
// put in its place (even with the same bytes and time), a longer content, or another
// write time each give another stamp.
TEST(PlatformFileTest, StampTellsWhichFileAndWhichState) {
  test::TempDir dir;
  const auto stamp_of = [](const fs::path& p) {
    NativeFile f = kNoFile;
    FileStamp stamp;
    EXPECT_FALSE(open_file_read(p, f));
    EXPECT_FALSE(file_stamp(f, stamp));
    EXPECT_FALSE(file_close(f));
    return stamp;
  };
  const fs::file_time_type when = fs::file_time_type::clock::now() - std::chrono::hours(48);
  const auto plant = [&](const fs::path& p, const std::string& text) {
    write_text(p, text);
    fs::last_write_time(p, when);
  };
  struct Case {
    const char* change;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Case> cases{
      {"another file with the same bytes and time renamed over it",
       [&](const fs::path& p) {
         plant(dir / "twin", "content");
         ASSERT_FALSE(rename_replace(dir / "twin", p));
       }},
      {"a longer content with the same time",
       [&](const fs::path& p) {
         std::ofstream(p, std::ios::binary | std::ios::app) << "more";
         fs::last_write_time(p, when);
       }},
      {"another write time", [&](const fs::path& p) { fs::last_write_time(p, when + std::chrono::seconds(5)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const fs::path file = dir / "file";
    plant(file, "content");
    const FileStamp before = stamp_of(file);
    EXPECT_EQ(stamp_of(file), before);  // unchanged: the same
    EXPECT_EQ(before.size, 7U);
    c.apply(file);
    EXPECT_NE(stamp_of(file), before);
  }
}

// UTF-8 text to a path and back, and to the file it names: a folder typed or stored in
// settings with letters beyond ASCII is the folder the system shows under that name.
TEST(PlatformPathTest, Utf8TextNamesTheSameFile) {
  const std::string name = "Spiel J\xc3\xb6rg \xe2\x9c\x93";
  const fs::path path = path_from_utf8(name);
  EXPECT_EQ(path_utf8(path), name);
  EXPECT_EQ(path, fs::path(u8"Spiel J\u00f6rg \u2713"));
  test::TempDir dir;
  write_text(dir.path() / path, "x");
  EXPECT_TRUE(fs::exists(dir.path() / fs::path(u8"Spiel J\u00f6rg \u2713")));
}

TEST(PlatformAddressTest, ParsesOnlyStandardForms) {
  struct Case {
    const char* text;
    bool v4;
    bool v6;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false}, {"::1", false, true},       {"1.2.3", false, false},
      {"0x7f.0.0.1", false, false}, {"fe80::1%1", false, false}, {"1.2.3.4:80", false, false},
      {"", false, false},         {"::ffff:1.2.3.4", false, true},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 4> v4{};
    std::array<std::uint8_t, 16> v6{};
    EXPECT_EQ(parse_ipv4(c.text, v4), c.v4) << c.text;
    EXPECT_EQ(parse_ipv6(c.text, v6), c.v6) << c.text;
  }
  std::array<std::uint8_t, 4> v4{};
  ASSERT_TRUE(parse_ipv4("10.1.2.254", v4));
  EXPECT_EQ(v4, (std::array<std::uint8_t, 4>{10, 1, 2, 254}));
}

// The child side of the spawn test: started by PlatformSpawnTest with the variable set,
// it writes what it was given (arguments, environment, working folder), one per line.
constexpr const char* kChildOut = "ORV_PLATFORM_TEST_CHILD_OUT";

TEST(PlatformSpawnChild, Record) {
  const auto out = get_env(kChildOut);
  if (!out) GTEST_SKIP() << "only run as the spawned child";
  std::string text;
  for (const auto& arg : process_arguments()) text += "arg[" + arg + "]\n";
  const auto set = get_env("ORV_PLATFORM_TEST_SET");
  const auto removed = get_env("ORV_PLATFORM_TEST_REMOVED");
  text += "set[" + (set ? set->value : "<none>") + "]\n";
  text += "removed[" + (removed ? removed->value : "<none>") + "]\n";
  text += "cwd[" + fs::current_path().filename().string() + "]\n";
  const fs::path final_path = path_of(out->value);
  const fs::path part = path_of(out->value + ".part");
  write_text(part, text);
  ASSERT_FALSE(rename_replace(part, final_path));
}

TEST(PlatformSpawnTest, PassesArgumentsEnvironmentAndFolder) {
  test::TempDir dir;
  fs::create_directory(dir / "work");
  const auto out = dir / "child.txt";
  const auto exe = current_exe_path();
  ASSERT_TRUE(exe) << exe.error().message();
  // Arguments that need quoting on Windows, and one that is not ASCII.
  const std::vector<std::string> tricky = {"plain", "with space", "", "quote\"inside", "trailing\\",
                                           "back\\\\\"slash", "tab\there", "h\xc3\xa9llo"};
  SpawnOptions options;
  options.args = {"--gtest_filter=PlatformSpawnChild.Record"};
  options.args.insert(options.args.end(), tricky.begin(), tricky.end());
  options.env_set = {{kChildOut, utf8_of(out)}, {"ORV_PLATFORM_TEST_SET", "a=b c"}};
  options.env_remove = {"ORV_PLATFORM_TEST_REMOVED"};
  options.working_dir = dir / "work";
  test::set_env("ORV_PLATFORM_TEST_REMOVED", "still here");
  ASSERT_TRUE(spawn_detached(*exe, options));

  // Bounded wait for the child's record (it renames it into place when complete).
  for (int i = 0; i < 600 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(out)) << "the child wrote nothing within 30 s";
  std::string expected = "arg[--gtest_filter=PlatformSpawnChild.Record]\n";
  for (const auto& a : tricky) expected += "arg[" + a + "]\n";
  expected += "set[a=b c]\nremoved[<none>]\ncwd[work]\n";
  EXPECT_EQ(read_text(out), expected);
}

TEST(PlatformSpawnTest, ReportsProgramThatCannotStart) {
  test::TempDir dir;
  const auto status = spawn_detached(dir / "no-such-program", SpawnOptions{});
  EXPECT_FALSE(status);
}

}  // namespace
}  // namespace orv::platform
