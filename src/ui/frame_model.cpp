/*
 * Turns the launcher's shared state into a per-frame snapshot and derives from it what the window
 * shows: progress, percentages, badge and button looks, status colour and footer text, and the
 * split of the progress bar. The same code builds the game executable's path and starts it through
 * a caller-supplied spawner. It shortens text to a width by bisection, using any measuring
 * function. It also checks a recorded layout for elements that leave their parent or overlap their
 * siblings. Apart from take_frame_snapshot and launch_game, the functions compute from their
 * arguments alone.
 */
#include "ui/frame_model.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <system_error>

#include "core/constants.h"
#include "core/encoding.h"
#include "manifest/validation.h"
#include "platform/platform.h"

namespace orv {

// Each field is read on its own, so counters can move between reads; for example done_chunks may
// be newer than total_chunks, which is why progress_fraction caps at 1.
FrameSnapshot take_frame_snapshot(const UiSharedState& state) {
  FrameSnapshot s;
  s.phase = state.phase.get();
  s.status_text = state.status_text.get();
  s.version_text = state.version_text.get();
  s.release_notes = state.release_notes.get();
  s.last_error = state.last_error.get();
  s.server_online = state.server_online.load();
  s.operators = state.operators.load();
  s.seeders = state.seeders.load();
  s.peers = state.peers.load();
  s.lan_fastpath = state.lan_fastpath.load() != 0;
  s.total_chunks = state.total_chunks.load();
  s.done_chunks = state.done_chunks.load();
  s.reused_chunks = state.reused_chunks.load();
  s.p2p_chunks = state.chunks_from_p2p.load();
  s.webseed_chunks = state.chunks_from_webseed.load();
  s.rejected_chunks = state.rejected_corrupt.load();
  s.p2p_rate_mib = state.p2p_meter.rate();
  s.webseed_rate_mib = state.webseed_meter.rate();
  return s;
}

double reuse_percentage(const FrameSnapshot& s) {
  // Zero chunks gives 0 instead of dividing by zero; 30 reused out of 120 gives 25.
  if (s.total_chunks == 0) return 0.0;
  return static_cast<double>(s.reused_chunks) * 100.0 / static_cast<double>(s.total_chunks);
}

float progress_fraction(const FrameSnapshot& s) {
  // Ready always shows a full bar, even when no chunks are counted.
  if (s.phase == SyncPhase::Ready) return 1.0F;
  if (s.total_chunks == 0) return 0.0F;
  // The cap at 1 keeps done counts above the total from overfilling the bar; 50 of 200 gives 0.25.
  return std::min(static_cast<float>(s.done_chunks) / static_cast<float>(s.total_chunks), 1.0F);
}

std::string server_host(std::string_view server_url) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  while (server_url.starts_with(kHttps)) server_url.remove_prefix(kHttps.size());
  while (server_url.starts_with(kHttp)) server_url.remove_prefix(kHttp.size());
  return std::string(server_url);
}

std::string format_text(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  // There are two passes: the null-buffer call returns the length, then the copied va_list fills a
  // string of that size. Passing size + 1 lets vsnprintf write its terminator into the string's
  // own terminating slot, and a negative result gives an empty string.
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0U, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

ActionButtonLook action_button_look(bool sync_busy, SyncPhase phase) {
  // Busy wins over the phase, so the button reads SYNCING... in every phase while a sync runs.
  if (sync_busy) return {"SYNCING...", theme::kBusyButton};
  if (phase == SyncPhase::Ready) return {"LAUNCH GAME", theme::kGreen};
  if (phase == SyncPhase::Interrupted) return {"UPDATE / RETRY", theme::kAmber};
  return {"DOWNLOAD", theme::kAmber};
}

ServerBadge server_badge(const FrameSnapshot& s) {
  // Only a value of exactly 1 counts as online; any other value shows RETRY when an error is set,
  // and SYNC otherwise.
  if (s.server_online == 1) return {"ONLINE", theme::kGreen};
  if (!s.last_error) return {"SYNC", theme::kAmber};
  return {"RETRY", theme::kRed};
}

std::string server_badge_text(const ServerBadge& badge, std::string_view host) {
  return std::string(badge.word) + " \u00B7 SERVER: " + std::string(host);
}

std::string swarm_counts_text(const FrameSnapshot& s) {
  return format_text("SEEDERS: %llu  \u00B7  OPERATORS: %llu", static_cast<unsigned long long>(s.seeders),
                     static_cast<unsigned long long>(s.operators));
}

std::string auto_update_chip_text(std::string_view from_version) {
  return "LAUNCHER AUTO-UPDATED v" + std::string(from_version) + " -> v" + kLauncherVersion;
}

theme::Rgb status_colour(const FrameSnapshot& s) {
  if (s.last_error) return theme::kRed;
  if (s.phase == SyncPhase::Ready) return theme::kGreen;
  return theme::kTextPrimary;
}

std::string percent_text(float progress) {
  return format_text("%.1f%%", static_cast<double>(progress * 100.0F));
}

std::string footer_text(const std::optional<std::string>& action_message,
                        const std::optional<std::string>& self_update_notice) {
  if (action_message) return *action_message;
  if (self_update_notice) return *self_update_notice;
  return "Ed25519 Signed Manifest \u00B7 Zero-Trust SHA-256 Chunk Verification \u00B7 No Account Login Required in "
         "Launcher";
}

BarSegments progress_bar_segments(float bar_width, float progress, const FrameSnapshot& s) {
  BarSegments out;
  const float w = bar_width * progress;
  // The negated test also rejects NaN, and a filled width of 0.5 point or less draws nothing.
  if (!(w > 0.5F)) return out;
  const std::uint64_t local = s.reused_chunks + s.p2p_chunks;
  const std::uint64_t all = local + s.webseed_chunks;
  // The first segment's share is the chunks from reuse and peers against those plus the webseed
  // chunks; with no chunks counted the share is 0.
  float share = static_cast<float>(local) / (all == 0 ? 1.0F : static_cast<float>(all));
  const bool ready = s.phase == SyncPhase::Ready;
  // When ready, at least three quarters of the filled width is green.
  if (ready) share = std::max(share, 0.75F);
  const float a = share * w;
  out.draw_first = true;
  out.first_end = a;
  out.first_green = ready;
  // The amber rest is drawn only when it is more than 1 point wide. For example, width 400 at 0.5
  // gives w 200; 30 reused, 50 peer and 20 webseed chunks give a share of 0.8, so first_end is 160
  // and amber runs from 160 to 200.
  if (w > a + 1.0F) {
    out.draw_second = true;
    out.second_end = w;
  }
  return out;
}

MainAction main_action(SyncPhase phase) {
  return phase == SyncPhase::Ready ? MainAction::LaunchGame : MainAction::StartSync;
}

std::string trimmed(std::string_view text) {
  return std::string(trim_unicode(text));
}

std::filesystem::path game_exe_path(std::string_view install_dir_text, std::string_view game_exe) {
  Result<std::filesystem::path> rel = sanitize_manifest_path(game_exe);
  // A name that sanitize_manifest_path rejects falls back to UEHalvorn.exe, which is joined under
  // the trimmed install directory.
  const std::filesystem::path relative = rel ? *rel : std::filesystem::path("UEHalvorn.exe");
  return platform::path_from_utf8(trimmed(install_dir_text)) / relative;
}

std::string launch_game(std::string_view install_dir_text, std::string_view game_exe, const GameSpawner& spawn) {
  const std::filesystem::path exe = game_exe_path(install_dir_text, game_exe);
  std::error_code ec;
  // An error from exists is treated the same as the file not being found.
  if (!std::filesystem::exists(exe, ec)) {
    return "Executable not found at " + platform::path_utf8(exe) + " \u2014 click VERIFY & REPAIR first.";
  }
  // The game runs with the executable's own folder as its working directory.
  const std::filesystem::path working_dir =
      exe.has_parent_path() ? exe.parent_path() : platform::path_from_utf8(install_dir_text);
  Status started = spawn(exe, working_dir);
  if (!started) return "Failed launching game: " + started.error().message();
  return "DEPLOYED: UEHalvorn.exe launched.";
}

std::string ellipsize(std::string_view text, float max_width, const std::function<float(std::string_view)>& measure) {
  // The text is returned unchanged when it already fits, and an empty string is returned when even
  // the ellipsis alone does not fit.
  if (measure(text) <= max_width) return std::string(text);
  constexpr std::string_view kEllipsis = "\u2026";
  if (measure(kEllipsis) > max_width) return {};
  // Character boundaries of `text` (never inside a UTF-8 sequence); the widths grow with
  // the prefix, so the longest fitting one is found by bisection.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte starts a character unless it is a UTF-8 continuation byte of the form 10xxxxxx.
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) cuts.push_back(i);
  }
  std::size_t lo = 0;  // cuts[lo - 1] fits (lo == 0: only the empty prefix is known to fit)
  std::size_t hi = cuts.size();
  while (lo < hi) {
    // Candidate mid keeps the mid - 1 characters before cuts[mid - 1], and rounding mid up
    // guarantees progress when hi == lo + 1. For "abcd" the cuts are 0,1,2,3, and mid 3 tries
    // "ab…".
    const std::size_t mid = (lo + hi + 1) / 2;
    std::string candidate(text.substr(0, cuts[mid - 1]));
    candidate += kEllipsis;
    if (measure(candidate) <= max_width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::string out(text.substr(0, lo == 0 ? 0 : cuts[lo - 1]));
  // Trailing blanks before the ellipsis read as a gap.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + std::string(kEllipsis);
}

// Each element is checked against its parent's rectangle, or against the window (0,0 to
// width,height) when it has no parent, and against every later element with the same parent; slack
// is the excess allowed. An element whose parent was never recorded is reported and skips both
// checks.
std::vector<std::string> layout_faults(const FrameLayout& layout, float width, float height, float slack) {
  std::vector<std::string> faults;
  const auto describe = [](const LayoutElement& e) {
    return format_text("%s [%.1f,%.1f - %.1f,%.1f]", e.name.c_str(), e.rect.x0, e.rect.y0, e.rect.x1, e.rect.y1);
  };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const LayoutElement& e = layout[i];
    LayoutRect outer{0.0F, 0.0F, width, height};
    std::string outer_name = "the window";
    if (!e.parent.empty()) {
      // The first element with the parent's name is used, so duplicate names resolve to the
      // earliest one.
      const auto parent = std::find_if(layout.begin(), layout.end(), [&](const LayoutElement& p) { return p.name == e.parent; });
      if (parent == layout.end()) {
        faults.push_back(e.name + " sits in " + e.parent + ", which was not drawn");
        continue;
      }
      outer = parent->rect;
      outer_name = describe(*parent);
    }
    if (e.rect.x0 < outer.x0 - slack || e.rect.y0 < outer.y0 - slack || e.rect.x1 > outer.x1 + slack ||
        e.rect.y1 > outer.y1 + slack) {
      faults.push_back(describe(e) + " reaches outside " + outer_name);
    }
    for (std::size_t j = i + 1; j < layout.size(); ++j) {
      const LayoutElement& o = layout[j];
      if (o.parent != e.parent) continue;
      // An overlap counts only when both the intersection's width and height exceed slack; edges
      // that merely touch give 0 and pass.
      const float w = std::min(e.rect.x1, o.rect.x1) - std::max(e.rect.x0, o.rect.x0);
      const float h = std::min(e.rect.y1, o.rect.y1) - std::max(e.rect.y0, o.rect.y0);
      if (w > slack && h > slack) faults.push_back(describe(e) + " overlaps " + describe(o));
    }
  }
  return faults;
}

}  // namespace orv
