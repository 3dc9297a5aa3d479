/*
 * Tests the launcher window in three layers. Pure frame helpers are fed hand-built FrameSnapshots:
 * the progress fraction and bar segments, the button look, badges, ellipsizing, layout fault
 * finding, card sizing and telemetry tiles. Launching the game goes through a spawner that only
 * records what it was given. LauncherApp tasks run a real sync against a closed loopback port
 * while the test polls sync_busy until the task hands the sync back. Last, the real window runs in
 * a child process, forked on Linux with an Xvfb display or a second run of this program on
 * Windows. The child reads back its final frame and writes it as a PNG plus a tab-separated layout
 * file for the parent to check.
 */
#include <png.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <GLFW/glfw3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p_swarm/swarm.h"
#include "p2p_swarm/upload_limiter.h"
#include "ui/app.h"
#include "ui/cards_model.h"
#include "ui/frame_model.h"
#include "ui/window.h"

#ifdef _WIN32
#include "support/process.h"
#endif

namespace orv {
namespace {

namespace fs = std::filesystem;

// Sets only the phase and the chunk counts; every other snapshot field keeps its default.
FrameSnapshot chunks(SyncPhase phase, std::uint64_t total, std::uint64_t done, std::uint64_t reused, std::uint64_t p2p,
                     std::uint64_t webseed) {
  FrameSnapshot s;
  s.phase = phase;
  s.total_chunks = total;
  s.done_chunks = done;
  s.reused_chunks = reused;
  s.p2p_chunks = p2p;
  s.webseed_chunks = webseed;
  return s;
}

// The progress number, its text and the two bar segments on a 100-point bar.
TEST(WindowFrame, ProgressAndBarSegments) {
  struct Case {
    const char* name;
    FrameSnapshot snap;
    const char* percent;
    bool first;
    float first_end;
    bool green;
    bool second;
    float second_end;
  };
  // For "syncing 200 of 1000" the fill is 20 points. The first segment ends at 15 because 150 of
  // the 200 sourced chunks came from reuse or peers: 0.75 * 20. In "webseed part under a point",
  // 99 of 100 are non-webseed, so it ends at 0.99 * 50 = 49.5. The 0.5-point webseed remainder is
  // then not drawn. In Ready the table expects the first segment to end at 75 both with no chunks
  // and with 60% webseed.
  const std::array<Case, 7> cases{{
      {"fresh window", chunks(SyncPhase::Verifying, 0, 0, 0, 0, 0), "0.0%", false, 0, false, false, 0},
      {"ready without chunks", chunks(SyncPhase::Ready, 0, 0, 0, 0, 0), "100.0%", true, 75, true, true, 100},
      {"ready, 10% webseed", chunks(SyncPhase::Ready, 100, 100, 90, 0, 10), "100.0%", true, 90, true, true, 100},
      {"ready, 60% webseed", chunks(SyncPhase::Ready, 100, 100, 40, 0, 60), "100.0%", true, 75, true, true, 100},
      {"syncing 200 of 1000", chunks(SyncPhase::Syncing, 1000, 200, 100, 50, 50), "20.0%", true, 15, false, true, 20},
      {"fill under half a point", chunks(SyncPhase::Syncing, 1000, 4, 0, 0, 4), "0.4%", false, 0, false, false, 0},
      {"webseed part under a point", chunks(SyncPhase::Syncing, 100, 50, 99, 0, 1), "50.0%", true, 49.5F, false, false,
       0},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fraction feeds both the percent text and the bar segments, so they cannot disagree.
    const float progress = progress_fraction(c.snap);
    EXPECT_EQ(percent_text(progress), c.percent);
    const BarSegments seg = progress_bar_segments(100.0F, progress, c.snap);
    EXPECT_EQ(seg.draw_first, c.first);
    EXPECT_NEAR(seg.first_end, c.first_end, 1e-3);
    // Green is only expected where the first segment is drawn at all.
    EXPECT_EQ(seg.first_green, c.first && c.green);
    EXPECT_EQ(seg.draw_second, c.second);
    EXPECT_NEAR(seg.second_end, c.second_end, 1e-3);
  }
}

TEST(WindowFrame, DoneAboveTotalCapsAtFull) {
  // 12 done of 10 would be 120%; the fraction is held at 1.0.
  EXPECT_EQ(progress_fraction(chunks(SyncPhase::Assembling, 10, 12, 0, 0, 0)), 1.0F);
  EXPECT_EQ(percent_text(0.425F), "42.5%");
}

// Busy wins over the phase: any phase shows the busy look while a sync runs. Otherwise Ready
// launches the game, Interrupted offers a retry, and every other listed phase shows DOWNLOAD in
// amber.
TEST(WindowFrame, ActionButtonFollowsBusyThenPhase) {
  struct Case {
    bool busy;
    SyncPhase phase;
    const char* text;
    theme::Rgb fill;
  };
  const std::array<Case, 6> cases{{
      {true, SyncPhase::Ready, "SYNCING...", theme::kBusyButton},
      {true, SyncPhase::Interrupted, "SYNCING...", theme::kBusyButton},
      {false, SyncPhase::Ready, "LAUNCH GAME", theme::kGreen},
      {false, SyncPhase::Interrupted, "UPDATE / RETRY", theme::kAmber},
      {false, SyncPhase::Verifying, "DOWNLOAD", theme::kAmber},
      {false, SyncPhase::Assembling, "DOWNLOAD", theme::kAmber},
  }};
  for (const Case& c : cases) {
    EXPECT_EQ(action_button_look(c.busy, c.phase), (ActionButtonLook{c.text, c.fill})) << c.text;
  }
  EXPECT_EQ(main_action(SyncPhase::Ready), MainAction::LaunchGame);
  EXPECT_EQ(main_action(SyncPhase::Interrupted), MainAction::StartSync);
}

TEST(WindowFrame, ServerHostDropsSchemePrefixes) {
  const std::array<std::pair<const char*, const char*>, 5> cases{{
      {"https://dist.example", "dist.example"},
      {"http://127.0.0.1:9", "127.0.0.1:9"},
      {"dist.example", "dist.example"},
      {"https://https://http://x", "x"},
      {"ftp://x", "ftp://x"},
  }};
  for (const auto& [url, host] : cases) EXPECT_EQ(server_host(url), host) << url;
}

TEST(WindowFrame, BadgeAndStatusColour) {
  FrameSnapshot s;
  // With nothing known the badge reads SYNC in amber. An error turns it to RETRY in red until the
  // server has been seen online.
  EXPECT_EQ(server_badge(s), (ServerBadge{"SYNC", theme::kAmber}));
  EXPECT_EQ(status_colour(s), theme::kTextPrimary);
  s.last_error = "boom";
  EXPECT_EQ(server_badge(s), (ServerBadge{"RETRY", theme::kRed}));
  s.server_online = 1;  // once online, a later failure keeps the badge
  EXPECT_EQ(server_badge(s), (ServerBadge{"ONLINE", theme::kGreen}));
  // The status line turns red on an error even while the badge stays green.
  EXPECT_EQ(status_colour(s), theme::kRed);
  s.last_error.reset();
  s.phase = SyncPhase::Ready;
  EXPECT_EQ(status_colour(s), theme::kGreen);
  EXPECT_EQ(server_badge_text(server_badge(s), "h:1"), "ONLINE \u00B7 SERVER: h:1");
  s.seeders = 3;
  s.operators = 12;
  EXPECT_EQ(swarm_counts_text(s), "SEEDERS: 3  \u00B7  OPERATORS: 12");
  // The chip reads from the given version to 2.2.12, the version the app itself reports.
  EXPECT_EQ(auto_update_chip_text("2.2.11"), "LAUNCHER AUTO-UPDATED v2.2.11 -> v2.2.12");
}

TEST(WindowFrame, FooterPrefersLaunchMessageThenNotice) {
  const std::string fixed =
      "Ed25519 Signed Manifest \u00B7 Zero-Trust SHA-256 Chunk Verification \u00B7 No Account Login Required in "
      "Launcher";
  // The launch message wins over the notice, and the notice wins over the fixed trust line.
  EXPECT_EQ(footer_text(std::nullopt, std::nullopt), fixed);
  EXPECT_EQ(footer_text(std::nullopt, std::string("notice")), "notice");
  EXPECT_EQ(footer_text(std::string("launch"), std::string("notice")), "launch");
}

// One point per byte: the cut points are easy to see.
float bytes_wide(std::string_view t) {
  // Measures one point per byte, so every cut in the table below can be counted in bytes.
  return static_cast<float>(t.size());
}

// The ellipsis counts toward the width. For "STATUS LINE" in 8 points, 3 go to the ellipsis and 5
// bytes remain, giving "STATU". For "hééllo" in 7, 4 bytes remain: "h" and one "é" use 3, and a
// second "é" would need 5, so the cut falls before it.
TEST(WindowFrame, EllipsizeKeepsTextsInsideTheirWidth) {
  struct Case {
    const char* text;
    float width;
    const char* shown;
  };
  // "\u2026" is 3 bytes, so 3 points wide here.
  const std::array<Case, 6> cases{{
      {"STATUS", 6, "STATUS"},                       // fits exactly
      {"STATUS LINE", 8, "STATU\u2026"},             // cut, ellipsis included in the width
      {"AB CDEF", 6, "AB\u2026"},                    // no blank before the ellipsis
      {"ABC", 2, ""},                                // not even the ellipsis fits
      {"h\u00E9\u00E9llo", 7, "h\u00E9\u2026"},       // never inside a UTF-8 character
      {"", 0, ""},
  }};
  for (const Case& c : cases) {
    const std::string shown = ellipsize(c.text, c.width, bytes_wide);
    EXPECT_EQ(shown, c.shown) << c.text;
    // Holds every result to the width, not only the listed cut points.
    EXPECT_LE(bytes_wide(shown), c.width) << c.text;
  }
}

TEST(WindowFrame, LayoutFaultsFindOverlapsAndOverhangs) {
  const auto el = [](const char* name, const char* parent, float x0, float y0, float x1, float y1) {
    // Wraps a name, a parent name and corner coordinates into one layout element for the cases
    // below.
    return LayoutElement{name, parent, LayoutRect{x0, y0, x1, y1}};
  };
  // A sound frame: a panel, two cards side by side that touch, a button in one card.
  const FrameLayout sound{el("panel", "", 0, 0, 100, 50), el("left", "panel", 0, 0, 50, 50),
                          el("right", "panel", 50, 0, 100, 50), el("button", "left", 10, 10, 40, 40),
                          el("label", "right", 55, 5, 95, 15)};
  // Sibling cards that only touch at x=50 are no overlap, and a window of exactly 100 by 50 holds
  // the panel.
  EXPECT_TRUE(layout_faults(sound, 100, 50).empty());

  struct Case {
    const char* name;
    FrameLayout layout;
    const char* fault;  // a part of the one fault expected
  };
  // Faults name the element with its corners to one decimal place. In the last case a1 and b1
  // overlap at columns 49 to 50. They have different parents, so the only fault is b1 starting
  // before its parent b at 50.
  const std::array<Case, 5> cases{{
      {"siblings overlap", {el("panel", "", 0, 0, 100, 50), el("status", "panel", 0, 0, 60, 10),
                            el("percent", "panel", 55, 0, 70, 10)}, "status [0.0,0.0 - 60.0,10.0] overlaps percent"},
      {"child leaves its parent", {el("panel", "", 0, 0, 100, 50), el("card", "panel", 0, 20, 50, 60)},
       "card [0.0,20.0 - 50.0,60.0] reaches outside panel"},
      {"outside the window", {el("panel", "", 0, 0, 120, 50)}, "reaches outside the window"},
      {"parent never drawn", {el("label", "card", 0, 0, 1, 1)}, "label sits in card, which was not drawn"},
      {"elements of different parents may overlap, a nested one may not leave",
       {el("a", "", 0, 0, 50, 50), el("b", "", 50, 0, 100, 50), el("a1", "a", 0, 0, 50, 50),
        el("b1", "b", 49, 0, 100, 50)}, "b1 [49.0,0.0 - 100.0,50.0] reaches outside b"},
  }};
  for (const Case& c : cases) {
    const std::vector<std::string> faults = layout_faults(c.layout, 100, 50);
    // Each layout must produce exactly one fault; the first fault found is shown when that fails.
    ASSERT_EQ(faults.size(), 1U) << c.name << (faults.empty() ? "" : ": " + faults[0]);
    EXPECT_NE(faults[0].find(c.fault), std::string::npos) << c.name << ": " << faults[0];
  }
}

TEST(WindowCards, NotesAreaReservesThenYieldsToTheColumn) {
  // The table fits min(max(notes, 195), room), with a negative room giving 0: a reserve of 195,
  // grown by long notes, never taller than the column allows.
  const std::array<std::array<float, 3>, 5> cases{{
      // notes height, room, area
      {60, 400, 195},   // few notes: the reserve
      {300, 400, 300},  // many notes: they grow the card
      {300, 250, 250},  // more than the column holds: cut off at the room
      {60, 150, 150},   // a short window: the reserve gives way so both cards stay whole
      {60, -20, 0},
  }};
  for (const auto& [notes, room, area] : cases) {
    EXPECT_EQ(notes_area_height(notes, room), area) << notes << " in " << room;
  }
}

TEST(WindowCards, TelemetryTiles) {
  struct Case {
    double reused_percent_in;  // reused of 1000 chunks, in tenths
    bool lan;
    const char* reuse_text;
    const char* peers_subtitle;
  };
  const std::array<Case, 3> cases{{
      {374, false, "37%", "UDP :17779 NAT Hole-Punch"},
      {996, true, "100%", "1 Gbps LAN Fastpath Active"},
      {0, false, "0%", "UDP :17779 NAT Hole-Punch"},
  }};
  for (const Case& c : cases) {
    // The case's number is used directly as the reused count out of 1000. 374 shows as 37% and 996
    // rounds to 100%.
    FrameSnapshot s = chunks(SyncPhase::Syncing, 1000, 0, static_cast<std::uint64_t>(c.reused_percent_in), 7, 9);
    s.lan_fastpath = c.lan;
    s.peers = 4;
    s.rejected_chunks = 2;
    s.p2p_rate_mib = 12.34;
    const std::array<StatTileText, 4> t = telemetry_tiles(s);
    // 12.34 MiB/s shows as 12.3. The webseed tile reads 0.0 because the helper sets no webseed
    // rate.
    EXPECT_EQ(t[0], (StatTileText{"P2P SWARM", "12.3 MB/s", "7 chunks via peers", theme::kBlue}));
    EXPECT_EQ(t[1], (StatTileText{"VU8 WEBSEED", "0.0 MB/s", "9 chunks via HTTPS", theme::kAmber}));
    // Only the LAN flag changes the peers subtitle.
    EXPECT_EQ(t[2], (StatTileText{"PEERS", "4 CONNECTED", c.peers_subtitle, theme::kGreen}));
    EXPECT_EQ(t[3], (StatTileText{"REUSED", c.reuse_text, "FastCDC \u00B7 2 corrupt blocked", theme::kTextPrimary}));
  }
  EXPECT_EQ(release_notes_footnote(),
            "In-game operator login connects directly to https://dist.halvorn.example with automatic UDP :17779 NAT "
            "traversal.");
}

class GameLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps concurrent test programs apart; Bin is made for the
    // two-segment executable path.
    dir_ = fs::temp_directory_path() / ("orv_window_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Bin");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The returned spawner starts nothing. It records the executable and working folder it was given
  // and returns the status chosen by the test.
  GameSpawner recorder(Status result) {
    return [this, result](const fs::path& exe, const fs::path& wd) {
      spawned_exe_ = exe;
      spawned_wd_ = wd;
      return result;
    };
  }
  fs::path dir_;
  fs::path spawned_exe_;
  fs::path spawned_wd_;
};

TEST_F(GameLaunch, TrimmedDirectoryAndTwoSegmentPath) {
  std::ofstream(dir_ / "Bin" / "Game.exe") << "x";
  const std::string text = "  " + dir_.string() + " \t";
  // Blanks and tabs around the folder text are trimmed. The success text names the default
  // executable even though a relative path was launched.
  EXPECT_EQ(launch_game(text, "Bin/Game.exe", recorder({})), "DEPLOYED: UEHalvorn.exe launched.");
  EXPECT_EQ(spawned_exe_, dir_ / "Bin" / "Game.exe");
  // The working folder is the executable's own folder, not the install root.
  EXPECT_EQ(spawned_wd_, dir_ / "Bin");
}

TEST_F(GameLaunch, MissingUnsafeAndFailing) {
  const fs::path fallback = dir_ / "UEHalvorn.exe";
  // A path that climbs out of the folder is not used. The default executable in the root is tried,
  // and while it is missing the spawner is never called.
  EXPECT_EQ(launch_game(dir_.string(), "../evil.exe", recorder({})),
            "Executable not found at " + fallback.string() + " \u2014 click VERIFY & REPAIR first.");
  EXPECT_TRUE(spawned_exe_.empty());
  std::ofstream(fallback) << "x";
  // An absolute path is also passed over in favour of the default executable. The spawner's
  // failure text is reported after a fixed prefix.
  EXPECT_EQ(launch_game(dir_.string(), "/abs/evil.exe", recorder(fail("Permission denied"))),
            "Failed launching game: Permission denied");
  EXPECT_EQ(spawned_exe_, fallback);
}

// Window inputs whose sync can only reach a closed loopback port.
LauncherAppInputs loopback_inputs(const std::string& tag, bool skip_self_update) {
  // Port 9 on loopback is closed, so the sync fails quickly. Peers are disabled and the install
  // folder is unique per process.
  LauncherAppInputs in;
  in.sync_options.server_url = "http://127.0.0.1:9";
  in.sync_options.udp_addr = "127.0.0.1:9";
  in.sync_options.udp_addr_explicit = true;
  in.sync_options.disable_p2p = true;
  in.config.install_dir = (fs::temp_directory_path() / (tag + std::to_string(::getpid()))).string();
  in.skip_self_update = skip_self_update;
  in.runtime = std::make_shared<net::Runtime>(2);
  return in;
}

// A window sync against a closed loopback port fails, marks the window interrupted and
// hands the sync back; a second start while one runs starts nothing.
TEST(LauncherAppTasks, FailedSyncInterruptsAndFreesTheSync) {
  LauncherAppInputs in = loopback_inputs("orv_window_app_", true);
  const fs::path dir = in.config.install_dir;
  // Surrounding blanks test that the install folder text is trimmed before the sync uses it.
  in.config.install_dir = "  " + dir.string() + "  ";
  in.config.upload_cap_kbps = 5120;
  std::vector<LauncherUserConfig> saved;
  AppServices services;
  services.save_config = [&saved](const LauncherUserConfig& c) { saved.push_back(c); };
  auto app = create_launcher_app(std::move(in), {}, services);
  EXPECT_EQ(app->shared->version_text.get(), "2.2.12");
  // Creating the app starts the first sync task at once, so sync_busy is already set when it
  // returns.
  EXPECT_TRUE(app->sync_busy->load());
  app->start_sync();  // refused: the first task owns the sync
  // Polls for up to 300 * 50 ms = 15 s for the task to fail and clear sync_busy.
  for (int i = 0; i < 300 && app->sync_busy->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(app->sync_busy->load());
  const std::optional<std::string> error = app->shared->last_error.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(app->shared->phase.get(), SyncPhase::Interrupted);
  // The interrupted status line carries the same text as last_error.
  EXPECT_EQ(app->shared->status_text.get(), "SYNC INTERRUPTED \u2014 " + *error);
  EXPECT_EQ(action_button_look(false, app->shared->phase.get()).text, "UPDATE / RETRY");
  // options_for_sync trims the padded text back to the folder created for the run.
  EXPECT_EQ(options_for_sync(app->sync_options, app->install_dir_text, app->config).install_dir, dir);

  app->config.upload_cap_kbps = 0;
  // apply_settings hands the config to save_config once, with the cap as changed just before.
  app->apply_settings();
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(saved[0].upload_cap_kbps, 0U);
  fs::remove_all(dir);
}

// The seeding switch and the upload cap reach a running swarm at once; after a sync
// only the seeding switch handed to the task is stored.
TEST(LauncherAppTasks, SettingsReachTheRunningSwarm) {
  auto state = UiSharedState::create();
  // A null swarm is a no-op.
  push_settings_to_swarm(*state, false, 5120);  // no swarm: nothing to do, no crash
  auto swarm = std::make_shared<Swarm>();
  swarm->upload_limiter = UploadLimiter::create(10240);
  state->swarm.set(swarm);
  push_settings_to_swarm(*state, false, 5120);
  EXPECT_FALSE(swarm->seeding_enabled.load());
  EXPECT_EQ(swarm->upload_limiter->cap_kbps(), 5120U);
  // A missing cap leaves the limiter at its last value and only switches seeding back on.
  push_settings_to_swarm(*state, true, std::nullopt);
  EXPECT_TRUE(swarm->seeding_enabled.load());
  EXPECT_EQ(swarm->upload_limiter->cap_kbps(), 5120U);
}

// Without --skip-self-update the first task asks the (unreachable) server for an
// update, which is skipped quietly, and the sync still runs.
TEST(LauncherAppTasks, UnreachableSelfUpdateIsSkippedAndTheSyncRuns) {
  LauncherAppInputs in = loopback_inputs("orv_window_upd_", false);
  std::atomic<int> redraws{0};
  GuiContext gui;
  gui.request_redraw = [&redraws] { ++redraws; };
  // The unreachable update check must never ask the process to exit for a relaunch.
  gui.exit_process = [] { ADD_FAILURE() << "no relaunch expected"; };
  auto app = create_launcher_app(std::move(in), gui, {});
  EXPECT_TRUE(app->sync_busy->load());
  for (int i = 0; i < 300 && app->sync_busy->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(app->sync_busy->load());
  // A skipped update leaves no notice, and the sync still runs and ends interrupted.
  EXPECT_FALSE(app->self_update_notice->get().has_value());
  EXPECT_EQ(app->shared->phase.get(), SyncPhase::Interrupted);
  EXPECT_GE(redraws.load(), 1);
  // The app's runtime handle is dropped before its install folder is removed.
  app->runtime.reset();
  fs::remove_all(app->install_dir_text);
}

// ---------------------------------------------------------------------------------
// The real window under Xvfb.

#ifdef _WIN32
// Windows always has a desktop to draw on; under wine that desktop is an X display,
// which the test runner provides (scripts/wine-tests) through $DISPLAY.
class XvfbDisplay {
 public:
  bool start() {
    // ntdll exports wine_get_version only under wine. Native Windows always has a desktop; under
    // wine a DISPLAY must be set.
    const auto wine_version = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"));
    return wine_version == nullptr || std::getenv("DISPLAY") != nullptr;
  }
};
#else
class XvfbDisplay {
 public:
  bool start() {
    // Display numbers start at 90 plus the process id modulo 200 and run to 399. Numbers whose
    // socket or lock file exists are taken and skipped.
    if (!fs::exists("/usr/bin/Xvfb")) return false;
    for (int n = 90 + (::getpid() % 200); n < 400; ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      display_ = ":" + std::to_string(n);
      const pid_t test = ::getpid();
      // Xvfb is started without TCP at 1920x1080 in 24-bit colour.
      pid_ = ::fork();
      if (pid_ == 0) {
        // The display ends with the test however the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no death signal would come;
        // the check closes that gap.
        if (::getppid() != test) ::_exit(127);
        // Xvfb's own messages are silenced; a failed exec exits with 127.
        std::freopen("/dev/null", "w", stderr);
        ::execl("/usr/bin/Xvfb", "Xvfb", display_.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
      // Waits for up to 100 * 50 ms = 5 s for the X socket, which shows the server is ready.
      for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // pid_ is already set, so the destructor still stops a server that never came up.
      if (!fs::exists(socket)) return false;
      ::setenv("DISPLAY", display_.c_str(), 1);
      return true;
    }
    return false;
  }
  ~XvfbDisplay() {
    // Sends SIGTERM, then reaps the server so no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  std::string display_;
  // Holds -1 until a server is forked; the destructor acts only on a positive id.
  pid_t pid_ = -1;
};
#endif

struct Rgba {
  int w = 0;
  int h = 0;
  std::vector<unsigned char> px;  // top row first
  // Returns only red, green and blue, because the theme colours have no alpha.
  [[nodiscard]] theme::Rgb at(int x, int y) const {
    const unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

// Writes 8-bit RGBA rows top first, each w * 4 bytes long. It returns silently when the file
// cannot be opened.
void write_png(const Rgba& img, const fs::path& file) {
  FILE* f = std::fopen(file.string().c_str(), "wb");
  if (f == nullptr) return;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, img.w, img.h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < img.h; ++y) png_write_row(png, &img.px[static_cast<std::size_t>(y) * img.w * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// Counts pixels in the half-open box [x0,x1) by [y0,y1) whose every channel is within 7 of c. A
// channel off by 7 still counts; off by 8 it does not.
int count_near(const Rgba& img, int x0, int y0, int x1, int y1, theme::Rgb c) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const theme::Rgb p = img.at(x, y);
      if (std::abs(p.r - c.r) < 8 && std::abs(p.g - c.g) < 8 && std::abs(p.b - c.b) < 8) ++n;
    }
  }
  return n;
}

// On any read failure this returns an empty image with width and height 0, so the callers' size
// checks fail instead of indexing.
Rgba read_png(const fs::path& file) {
  Rgba img;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, file.string().c_str()) == 0) return img;
  image.format = PNG_FORMAT_RGBA;
  img.w = static_cast<int>(image.width);
  img.h = static_cast<int>(image.height);
  img.px.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, img.px.data(), 0, nullptr) == 0) img = Rgba{};
  return img;
}

// One run of the real window in a child process.
struct WindowRun {
  int width = kWindowWidth;
  int height = kWindowHeight;
  int frames = 30;        // about three seconds: the loopback sync has long failed
  bool long_texts = false;  // the longest realistic texts (see set_long_texts)
  // Passed to the app as the version it updated from; the auto-update chip should show only when
  // set.
  std::optional<std::string> self_updated_from;
  fs::path png;
  fs::path layout;  // when set, the last frame's element rectangles are written here
};

// The longest texts a user meets: a long server host, a long status line and error, a
// long install path, a long footer message and more release notes than the card holds.
void set_long_texts(LauncherApp& app) {
  const std::string host = "https://a-long-host-name-for-the-halvorn-distribution-mirror.example:8443";
  const std::string error = "Failed fetching signed manifest from " + host +
                            "/api/v1/dist/manifest.json: connection timed out after 15 s (os error 110) while "
                            "resolving the mirror's second address";
  app.sync_options.server_url = host;  // the badge only: the running sync keeps its copy
  app.install_dir_text =
      "/home/a-player-with-a-rather-long-name/Games/Halvorn Remastered (Steam Library on the second disk)/Install";
  app.action_message = "Executable not found at " + app.install_dir_text +
                       "/Game/Binaries/Win64/UEHalvorn.exe \u2014 click VERIFY & REPAIR first.";
  app.shared->status_text.set("SYNC INTERRUPTED \u2014 " + error);
  app.shared->last_error.set(error);
  std::vector<std::string> notes;
  for (int i = 0; i < 14; ++i) {
    notes.push_back("Patch note " + std::to_string(i + 1) +
                    ": rebalanced the northern operator routes, reworked the chunk cache and fixed a long-standing "
                    "crash when the relay drops a hole-punch mid-handshake.");
  }
  app.shared->release_notes.set(notes);
}

// Runs the window in this (child) process for `run.frames` frames, then writes the last
// frame to `run.png` (and its layout to `run.layout`). Exit code 0 when the window ran
// and the picture was taken.
[[noreturn]] void window_child(const WindowRun& run) {
  LauncherAppInputs in = loopback_inputs("orv_window_gui_", true);
  in.self_updated_from = run.self_updated_from;
  Rgba shot;
  int frames = 0;
  const LauncherApp* shown = nullptr;
  WindowHooks hooks;
  hooks.width = run.width;
  hooks.height = run.height;
  // Records the app being shown so that after_frame can write its layout.
  hooks.before_frame = [&](LauncherApp& app) {
    shown = &app;
    if (run.long_texts) set_long_texts(app);
  };
  // Returns false to keep the window running, and true on the run.frames-th frame to stop it after
  // the capture.
  hooks.after_frame = [&](int w, int h) {
    if (++frames < run.frames) return false;
    shot.w = w;
    shot.h = h;
    shot.px.resize(static_cast<std::size_t>(w) * h * 4);
    std::vector<unsigned char> raw(shot.px.size());
    // glReadPixels fills the bottom row first, so rows are flipped. Row y of the shot takes GL row
    // h-1-y; for h=1080, row 0 comes from GL row 1079.
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
    for (int y = 0; y < h; ++y) {
      std::copy_n(&raw[static_cast<std::size_t>(h - 1 - y) * w * 4], static_cast<std::size_t>(w) * 4,
                  &shot.px[static_cast<std::size_t>(y) * w * 4]);
    }
    // One tab-separated line per element: name, parent, x0, y0, x1, y1, in the order read_layout
    // expects.
    if (!run.layout.empty() && shown != nullptr) {
      std::ofstream out(run.layout);
      for (const LayoutElement& e : shown->layout) {
        out << e.name << '\t' << e.parent << '\t' << e.rect.x0 << '\t' << e.rect.y0 << '\t' << e.rect.x1 << '\t'
            << e.rect.y1 << '\n';
      }
    }
    return true;
  };
  // Returns after after_frame has returned true, or on a failure.
  const Status status = run_launcher_window(std::move(in), {}, hooks);
  // On Windows the parent pipes this stream, so the message ends up in its failure report.
  if (!status) std::fprintf(stderr, "%s\n", status.error().message().c_str());
  if (status && shot.w > 0) write_png(shot, run.png);
  // _exit skips stdio cleanup, so buffered output is flushed first.
  std::fflush(nullptr);
  // No exit handlers: the GL driver's own allocations are none of this test's business.
  ::_exit(status && shot.w > 0 ? 0 : 1);
}

#ifdef _WIN32
// Windows has no fork: the window runs in a second run of this test program, started
// with only the test below and the run's settings in its environment.
constexpr const char* kWindowRunVariable = "ORV_WINDOW_RUN";

std::string as_text(const fs::path& p) {
  // Carries the path as its UTF-8 bytes, so it survives the trip through the environment.
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// One field per line, in the order decode_run reads them. self_updated_from gets a leading "1" and
// "0" means none, so an empty version still differs from no version.
std::string encode_run(const WindowRun& run) {
  std::ostringstream out;
  out << run.width << '\n'
      << run.height << '\n'
      << run.frames << '\n'
      << (run.long_texts ? 1 : 0) << '\n'
      << (run.self_updated_from ? "1" + *run.self_updated_from : "0") << '\n'
      << as_text(run.png) << '\n'
      << as_text(run.layout) << '\n';
  return out.str();
}

WindowRun decode_run(const std::string& text) {
  std::istringstream in(text);
  WindowRun run;
  std::string line;
  std::getline(in, line);
  run.width = std::stoi(line);
  std::getline(in, line);
  run.height = std::stoi(line);
  std::getline(in, line);
  run.frames = std::stoi(line);
  std::getline(in, line);
  run.long_texts = line == "1";
  std::getline(in, line);
  // Everything after the leading "1" is the version text.
  if (line.starts_with('1')) run.self_updated_from = line.substr(1);
  std::getline(in, line);
  run.png = fs::path(std::u8string(line.begin(), line.end()));
  std::getline(in, line);
  run.layout = fs::path(std::u8string(line.begin(), line.end()));
  return run;
}

// The window's side: runs only in the second run (the prefix keeps it out of every
// ordinary run).
TEST(WindowChild, DISABLED_Run) {
  // The variable is set only by run_window, so in any other run this test skips.
  const char* encoded = std::getenv(kWindowRunVariable);
  if (encoded == nullptr) GTEST_SKIP() << "only run by run_window";
  window_child(decode_run(encoded));
}

::testing::AssertionResult run_window(const WindowRun& run) {
  // Removing an earlier picture first means a stale file cannot pass the size checks after a
  // failed run.
  fs::remove(run.png);
  std::wstring self(32768, L'\0');
  // A result of 0 is an error, and a result filling the whole buffer means the path was cut short.
  const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (n == 0 || n >= self.size()) return ::testing::AssertionFailure() << "cannot find the test program";
  self.resize(n);
  test::SpawnOptions options;
  options.env = {{kWindowRunVariable, encode_run(run)}};
  options.out = test::Stream::Null;
  options.err = test::Stream::Pipe;
  // The second run executes only the disabled window test. Its standard output is dropped and its
  // error stream is piped for the failure message.
  auto child = test::ChildProcess::spawn({fs::path(self).string(), "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=WindowChild.DISABLED_Run"},
                                         options);
  if (!child) return ::testing::AssertionFailure() << child.error().message();
  // Waits at most 60 s for the window run to finish.
  const auto finished = child->finish(std::chrono::seconds(60));
  if (finished.timed_out) return ::testing::AssertionFailure() << "the window did not close";
  if (finished.status.exit_code != 0) {
    return ::testing::AssertionFailure() << "the window failed (exit code " << finished.status.exit_code
                                         << "): " << finished.err;
  }
  return ::testing::AssertionSuccess();
}
#else
// Runs `run` in a child process and waits for it (at most 60 s).
::testing::AssertionResult run_window(const WindowRun& run) {
  fs::remove(run.png);
  const pid_t test = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the window ends with the test
    // The parent may have died before prctl took effect; the check closes that gap.
    if (::getppid() != test) ::_exit(127);
    window_child(run);
  }
  int wstatus = 0;
  pid_t done = 0;
  // Polls without blocking, 600 * 100 ms = 60 s at most.
  for (int i = 0; i < 600 && done == 0; ++i) {
    done = ::waitpid(child, &wstatus, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A window that never closes is killed and reaped before the failure is reported.
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &wstatus, 0);
    return ::testing::AssertionFailure() << "the window did not close";
  }
  // Only a normal exit with code 0 counts; a signal or any other code fails.
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return ::testing::AssertionFailure() << "the window failed";
  return ::testing::AssertionSuccess();
}
#endif

// Name and parent are read up to a tab, so names with blanks such as "cap 10 MB/s" stay whole. A
// top-level element has an empty parent. The four numbers follow.
FrameLayout read_layout(const fs::path& file) {
  FrameLayout layout;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    LayoutElement e;
    std::getline(row, e.name, '\t');
    std::getline(row, e.parent, '\t');
    row >> e.rect.x0 >> e.rect.y0 >> e.rect.x1 >> e.rect.y1;
    layout.push_back(e);
  }
  return layout;
}

// Returns the first element with that name, or null when it was not drawn.
const LayoutElement* find_element(const FrameLayout& layout, std::string_view name) {
  for (const LayoutElement& e : layout) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(LauncherWindow, ShowsPanelsAndRetryButtonAfterFailedSync) {
  XvfbDisplay xvfb;
  if (!xvfb.start()) GTEST_SKIP() << "Xvfb is not available";
  const char* out = std::getenv("ORV_WINDOW_SCREENSHOT");
  WindowRun run;
  // $ORV_WINDOW_SCREENSHOT may choose where the picture is kept; otherwise it goes to the
  // temporary folder.
  run.png = out != nullptr ? fs::path(out) : fs::temp_directory_path() / "orv_window_test.png";
  ASSERT_TRUE(run_window(run));
  const Rgba shot = read_png(run.png);
  ASSERT_EQ(shot.w, kWindowWidth);
  ASSERT_EQ(shot.h, kWindowHeight);

  EXPECT_EQ(shot.at(400, 30), theme::kSurface);                  // top bar
  EXPECT_EQ(shot.at(5, 300), theme::kPanelBg);                   // central panel margin
  EXPECT_EQ(shot.at(400, kWindowHeight - 10), theme::kSurface);  // bottom deck
  // The main action button (bottom right) is the amber "UPDATE / RETRY" by now.
  EXPECT_GT(
      count_near(shot, kWindowWidth - 200, kWindowHeight - 80, kWindowWidth - 20, kWindowHeight - 20, theme::kAmber),
      4000);
  // The selected upload cap ("10 MB/s", the default) is drawn in blue in the right column.
  EXPECT_GT(count_near(shot, kWindowWidth / 2, 54, kWindowWidth, kWindowHeight - 98, theme::kBlue), 1500);
}

// At the smallest and at a large window size, with the longest realistic texts, every
// element of the frame lies inside its panel or card and inside the window, no two
// elements of one panel or card overlap, and stacked cards stand 10 points apart.
TEST(LauncherWindow, LongTextsStayInsideTheirAreasAtEverySize) {
  XvfbDisplay xvfb;
  if (!xvfb.start()) GTEST_SKIP() << "Xvfb is not available";
  // Screenshots land in $ORV_WINDOW_SHOTS (a folder) when set, for a look by eye.
  const char* shots = std::getenv("ORV_WINDOW_SHOTS");
  const fs::path dir = shots != nullptr ? fs::path(shots) : fs::temp_directory_path();
  struct Case {
    int width;
    int height;
    std::optional<std::string> self_updated_from;
  };
  const std::array<Case, 3> cases{{
      {kWindowMinWidth, kWindowMinHeight, std::nullopt},
      {1920, 1080, std::nullopt},
      {kWindowMinWidth, kWindowMinHeight, "2.2.11-a-long-pre-release-tag.20261212"},
  }};
  // Each name must appear in the layout of the last frame at every size.
  const char* required[] = {"top_bar", "title", "version_chip", "server_badge", "bottom_deck", "status_text",
                            "percent", "progress_bar", "footer", "main_button", "central", "notes_card",
                            "release_notes", "notes_footnote", "install_card", "install_field", "verify_button",
                            "telemetry_card", "P2P SWARM", "VU8 WEBSEED", "PEERS", "REUSED", "seeding_card",
                            "seeding_check_box", "cap Unlimited", "cap 10 MB/s", "cap 5 MB/s", "cap 2 MB/s"};
  for (const Case& c : cases) {
    // The tag keeps each size's picture and layout file apart, and it names the case in failure
    // messages.
    const std::string tag = std::to_string(c.width) + "x" + std::to_string(c.height) + (c.self_updated_from ? "-updated" : "");
    SCOPED_TRACE(tag);
    WindowRun run;
    run.width = c.width;
    run.height = c.height;
    run.frames = 12;
    run.long_texts = true;
    run.self_updated_from = c.self_updated_from;
    run.png = dir / ("orv_window_layout_" + tag + ".png");
    run.layout = dir / ("orv_window_layout_" + tag + ".tsv");
    ASSERT_TRUE(run_window(run));
    const Rgba shot = read_png(run.png);
    ASSERT_EQ(shot.w, c.width);
    ASSERT_EQ(shot.h, c.height);
    const FrameLayout layout = read_layout(run.layout);
    for (const char* name : required) EXPECT_NE(find_element(layout, name), nullptr) << name << " was not drawn";
    // The auto-update chip must appear exactly when the run says the launcher was updated.
    EXPECT_EQ(find_element(layout, "auto_update_chip") != nullptr, c.self_updated_from.has_value());
    for (const std::string& fault : layout_faults(layout, static_cast<float>(c.width), static_cast<float>(c.height))) {
      ADD_FAILURE() << fault;
    }
    // Stacked cards must be 10 points apart, within half a point.
    for (const auto& [upper, lower] : {std::pair{"notes_card", "install_card"}, {"telemetry_card", "seeding_card"}}) {
      const LayoutElement* a = find_element(layout, upper);
      const LayoutElement* b = find_element(layout, lower);
      if (a != nullptr && b != nullptr) {
        EXPECT_NEAR(b->rect.y0 - a->rect.y1, 10.0F, 0.5F) << upper << " to " << lower;
      }
    }
    // Only the layout file is removed; the picture stays for a look by eye.
    fs::remove(run.layout);
  }
}

}  // namespace
}  // namespace orv
