// What one frame of the launcher window shows, decided without a window.
//
// `take_frame_snapshot` copies the shared status record once per frame; every other
// function here is pure: it turns the snapshot and the window's own fields into the
// texts, colours and geometry the frame draws. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sync_state/status.h"
#include "ui/theme.h"

namespace orv {

// The values of UiSharedState one frame shows.
struct FrameSnapshot {
  SyncPhase phase = SyncPhase::Verifying;
  std::string status_text;
  std::string version_text;
  std::vector<std::string> release_notes;
  std::optional<std::string> last_error;
  std::uint64_t server_online = 0;
  std::uint64_t operators = 0;
  std::uint64_t seeders = 0;
  std::uint64_t peers = 0;
  bool lan_fastpath = false;
  std::uint64_t total_chunks = 0;
  std::uint64_t done_chunks = 0;
  std::uint64_t reused_chunks = 0;
  std::uint64_t p2p_chunks = 0;
  std::uint64_t webseed_chunks = 0;
  std::uint64_t rejected_chunks = 0;
  double p2p_rate_mib = 0.0;      // MiB per second
  double webseed_rate_mib = 0.0;  // MiB per second
};

// Copies `state`: each text under its own read lock, released before the next one;
// the counters as plain atomic loads. Never holds two locks at once.
[[nodiscard]] FrameSnapshot take_frame_snapshot(const UiSharedState& state);

// reused x 100 / total, 0 when there are no chunks.
[[nodiscard]] double reuse_percentage(const FrameSnapshot& s);
// 1 when ready; else done / total capped at 1 (0 when there are no chunks).
[[nodiscard]] float progress_fraction(const FrameSnapshot& s);
// `server_url` without every leading "https://", then every leading "http://".
[[nodiscard]] std::string server_host(std::string_view server_url);

// printf-style formatting into a std::string (the window's number formats).
[[nodiscard]] std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The main action button: text and fill, first matching rule of busy, ready, failed.
struct ActionButtonLook {
  std::string_view text;
  theme::Rgb fill;
  bool operator==(const ActionButtonLook&) const = default;
};
[[nodiscard]] ActionButtonLook action_button_look(bool sync_busy, SyncPhase phase);

// The server badge: "ONLINE" once the server answered, else "SYNC" without an error,
// else "RETRY".
struct ServerBadge {
  std::string_view word;
  theme::Rgb colour;
  bool operator==(const ServerBadge&) const = default;
};
[[nodiscard]] ServerBadge server_badge(const FrameSnapshot& s);
// "{word} · SERVER: {host}".
[[nodiscard]] std::string server_badge_text(const ServerBadge& badge, std::string_view host);
// "SEEDERS: {}  ·  OPERATORS: {}".
[[nodiscard]] std::string swarm_counts_text(const FrameSnapshot& s);
// "LAUNCHER AUTO-UPDATED v{from} -> v2.2.12".
[[nodiscard]] std::string auto_update_chip_text(std::string_view from_version);
// Status line colour: red with an error, green when ready, primary text otherwise.
[[nodiscard]] theme::Rgb status_colour(const FrameSnapshot& s);
// "{:.1}%" of progress x 100.
[[nodiscard]] std::string percent_text(float progress);
// The game-launch message, else the self-update notice, else the fixed trust line.
[[nodiscard]] std::string footer_text(const std::optional<std::string>& action_message,
                                      const std::optional<std::string>& self_update_notice);

// Horizontal extents of the two progress-bar segments, as offsets from the bar's left
// edge. `first_end` is 0 and `draw_first` false when the fill is under half a point.
struct BarSegments {
  bool draw_first = false;
  float first_end = 0.0F;  // local reuse and peers (green when ready, blue otherwise)
  bool first_green = false;
  bool draw_second = false;  // webseed part, drawn only when wider than one point
  float second_end = 0.0F;
};
[[nodiscard]] BarSegments progress_bar_segments(float bar_width, float progress, const FrameSnapshot& s);

// What a click on the main action button does.
enum class MainAction { LaunchGame, StartSync };
[[nodiscard]] MainAction main_action(SyncPhase phase);

// Leading and trailing white space removed, as every use of the install-directory
// text wants it.
[[nodiscard]] std::string trimmed(std::string_view text);

// The executable the game launch starts: the trimmed install directory joined with the
// release's game path, or with "UEHalvorn.exe" when that path is unsafe.
[[nodiscard]] std::filesystem::path game_exe_path(std::string_view install_dir_text, std::string_view game_exe);

// `text` shortened to fit `max_width` as `measure` reports widths: the text itself when
// it fits, else its longest prefix (whole UTF-8 characters) followed by "…" that
// fits, else the empty text. Long texts then stay inside their own area.
[[nodiscard]] std::string ellipsize(std::string_view text, float max_width,
                                    const std::function<float(std::string_view)>& measure);

// One drawn element of a frame: its name, the name of the element it sits in (empty:
// the window itself) and its rectangle in window coordinates.
struct LayoutRect {
  float x0 = 0.0F;
  float y0 = 0.0F;
  float x1 = 0.0F;
  float y1 = 0.0F;
};
struct LayoutElement {
  std::string name;
  std::string parent;
  LayoutRect rect;
};
// Every element one frame drew, in drawing order.
using FrameLayout = std::vector<LayoutElement>;

// What is wrong with a frame's layout, one text per fault: an element that reaches
// outside its parent (or outside the `width` x `height` window), and two elements of
// the same parent whose rectangles overlap. Edges that only touch are fine; `slack`
// points of rounding are allowed. Empty when the layout is sound.
[[nodiscard]] std::vector<std::string> layout_faults(const FrameLayout& layout, float width, float height,
                                                     float slack = 0.5F);

// Starts a program with a working directory and does not wait for it.
using GameSpawner = std::function<Status(const std::filesystem::path& exe, const std::filesystem::path& working_dir)>;

// Launches the game and returns the footer message: "Executable not found at {} —
// click VERIFY & REPAIR first.", "DEPLOYED: UEHalvorn.exe launched." or "Failed
// launching game: {}". Blocking (an existence check and the process start).
[[nodiscard]] std::string launch_game(std::string_view install_dir_text, std::string_view game_exe,
                                      const GameSpawner& spawn);

}  // namespace orv
