// One frame of the launcher window: the top bar, the bottom deck with the progress bar
// and the main action button, and the central panel holding the cards (cards.cpp).
#include <algorithm>
#include <string>

#include <imgui.h>

#include "core/constants.h"
#include "platform/platform.h"
#include "ui/app.h"
#include "ui/frame_draw.h"
#include "ui/frame_model.h"

namespace orv {
namespace {

// These are the heights of the fixed top bar and bottom deck; the central panel gets whatever
// height the work area has left between them (see update).
constexpr float kTopBarHeight = 54.0F;
constexpr float kBottomDeckHeight = 98.0F;
// The panels are fixed layout, with no decoration, moving, resizing, saved settings,
// bring-to-front on focus or mouse-wheel scrolling.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;

// Opens a full-width panel at `y` of `height` with symmetric margins.
bool begin_panel(const char* id, float y, float height, ImVec2 margin, theme::Rgb fill, bool border) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x, vp->WorkPos.y + y));
  ImGui::SetNextWindowSize(ImVec2(vp->WorkSize.x, height));
  // Begin takes the window's padding, rounding, border size and colours from the style stack, so
  // the three vars and two colours are popped straight after Begin rather than held across the
  // panel's content.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0F);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, border ? 1.0F : 0.0F);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::to_vec4(fill));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::to_vec4(theme::kBorder));
  // The return value tells whether the content should be drawn; the caller must call ImGui::End
  // either way, as update does.
  const bool open = ImGui::Begin(id, nullptr, kPanelFlags);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  return open;
}

// A label drawn with its left edge at `x`, vertically centred on `mid_y`. Returns its
// size.
ImVec2 label_at(float x, float mid_y, std::string_view text, float size, theme::Rgb colour) {
  ImFont* f = ui::font_at(size);
  const ImVec2 t = ui::text_size(text, size);
  // The label goes straight onto the window's draw list, so it is not an ImGui item and moves no
  // cursor; callers advance x themselves by the returned width.
  ImGui::GetWindowDrawList()->AddText(f, f->FontSize, ImVec2(x, mid_y - t.y * 0.5F), ui::to_u32(colour), text.data(),
                                      text.data() + text.size());
  return t;
}

// Lays the top bar's right-hand items out leftwards from `right`, each shortened with
// "\u2026" to the room left of it, and records them; none reaches left of `limit`.
class RightToLeft {
 public:
  RightToLeft(float right, float limit, float mid, FrameLayout& layout)
      : right_(right), limit_(limit), mid_(mid), layout_(layout) {}
  // This is the room from the current right edge down to limit, and it is zero once items have
  // reached the limit.
  [[nodiscard]] float room() const { return std::max(0.0F, right_ - limit_); }
  void gap(float points) { right_ -= points; }
  // A framed label at most `max_outer` wide (and never wider than the room left);
  // nothing when not even "\u2026" fits.
  void framed(std::string_view name, std::string_view text, float size, theme::Rgb colour, const ui::BoxLook& look,
              float max_outer) {
    const float frame = look.margin.left + look.margin.right;
    // The text is fitted to the box's inner width: the smaller of max_outer and the room left,
    // minus the horizontal margins. With room 150, max_outer 200 and margins 8+8, the text gets
    // 134 points.
    const std::string shown = ui::fit_text(text, size, std::min(max_outer, room()) - frame);
    if (shown.empty()) return;
    const ImVec2 outer = ui::framed_label_size(shown, size, look);
    // The box is right-aligned at the current edge and centred on mid; the edge then moves to the
    // box's left side, so the next item lands left of it.
    const ImVec2 pos(right_ - outer.x, mid_ - outer.y * 0.5F);
    ui::framed_label_at(pos, shown, size, colour, look);
    layout_.push_back(ui::layout_element(name, "top_bar", pos, ImVec2(pos.x + outer.x, pos.y + outer.y)));
    right_ = pos.x;
  }
  void text(std::string_view name, std::string_view text, float size, theme::Rgb colour) {
    // Plain text is fitted to the whole room left, drawn right-aligned at the edge, recorded, and
    // then the edge moves left by its width.
    const std::string shown = ui::fit_text(text, size, room());
    if (shown.empty()) return;
    const ImVec2 t = ui::text_size(shown, size);
    label_at(right_ - t.x, mid_, shown, size, colour);
    layout_.push_back(ui::layout_element(name, "top_bar", ImVec2(right_ - t.x, mid_ - t.y * 0.5F),
                                         ImVec2(right_, mid_ + t.y * 0.5F)));
    right_ -= t.x;
  }

 private:
  float right_;
  float limit_;
  float mid_;
  FrameLayout& layout_;
};

// The track is drawn first, then the first segment from the left edge to first_end (green when
// ready, blue otherwise), then amber from first_end to second_end, and last the border over all of
// them.
void draw_progress_bar(ImVec2 p0, ImVec2 p1, float progress, const FrameSnapshot& snap) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p0, p1, ui::to_u32(theme::kTrack), 3.0F);
  const BarSegments seg = progress_bar_segments(p1.x - p0.x, progress, snap);
  if (seg.draw_first) {
    dl->AddRectFilled(p0, ImVec2(p0.x + seg.first_end, p1.y),
                      ui::to_u32(seg.first_green ? theme::kGreen : theme::kBlue), 3.0F);
  }
  if (seg.draw_second) {
    dl->AddRectFilled(ImVec2(p0.x + seg.first_end, p0.y), ImVec2(p0.x + seg.second_end, p1.y),
                      ui::to_u32(theme::kAmber), 2.0F);
  }
  dl->AddRect(p0, p1, ui::to_u32(theme::kBorder), 3.0F, 0, 1.0F);
}

}  // namespace

void LauncherApp::update() {
  // Taking one snapshot per frame means every panel draws from the same values of the shared
  // state.
  const FrameSnapshot snap = take_frame_snapshot(*shared);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The layout is rebuilt each frame: each panel records its own rectangle with no parent, and the
  // items inside it name that panel as parent.
  layout.clear();
  const auto record_panel = [this](const char* name) {
    layout.push_back(ui::layout_element(name, "", ImGui::GetWindowPos(),
                                        ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                                               ImGui::GetWindowPos().y + ImGui::GetWindowSize().y)));
  };
  // End follows every begin_panel whether or not it returned true, as ImGui requires.
  if (begin_panel("orvane_top_bar", 0.0F, kTopBarHeight, ImVec2(18, 10), theme::kSurface, true)) {
    record_panel("top_bar");
    draw_top_bar(snap);
  }
  ImGui::End();
  if (begin_panel("orvane_bottom_deck", vp->WorkSize.y - kBottomDeckHeight, kBottomDeckHeight, ImVec2(18, 12),
                  theme::kSurface, true)) {
    record_panel("bottom_deck");
    draw_bottom_deck(snap);
  }
  ImGui::End();
  // This is clamped at zero when the work area is shorter than both bars together; a work area 140
  // points high gives 140 - 54 - 98 < 0, so 0.
  const float central_height = std::max(0.0F, vp->WorkSize.y - kTopBarHeight - kBottomDeckHeight);
  if (begin_panel("orvane_central", kTopBarHeight, central_height, ImVec2(18, 14), theme::kPanelBg, false)) {
    record_panel("central");
    draw_cards(snap);
  }
  ImGui::End();
}

void LauncherApp::draw_top_bar(const FrameSnapshot& snap) {
  const ImVec2 wpos = ImGui::GetWindowPos();
  const ImVec2 wsize = ImGui::GetWindowSize();
  const float mid = wpos.y + wsize.y * 0.5F;
  const float left = wpos.x + 18.0F;
  // x advances past each title piece plus one item spacing; the recorded title rectangle runs from
  // left to the end of "ORVANE LAUNCHER", with the height of "HALVORN".
  float x = left;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 halvorn = label_at(x, mid, "HALVORN", 18.0F, theme::kTextPrimary);
  const float title_height = halvorn.y;
  x += halvorn.x + gap;
  x += label_at(x, mid, "//", 18.0F, theme::kAmber).x + gap;
  x += label_at(x, mid, "ORVANE LAUNCHER", 16.0F, theme::kAmber).x;
  layout.push_back(ui::layout_element("title", "top_bar", ImVec2(left, mid - title_height * 0.5F),
                                      ImVec2(x, mid + title_height * 0.5F)));

  // The right-hand group shares what the title leaves; a long version, host or
  // auto-update origin is shortened rather than drawn over the title.
  RightToLeft row(wpos.x + wsize.x - 18.0F, x + 2.0F * gap, mid, layout);
  // The row fills leftwards from 18 points inside the right edge and stops two item spacings after
  // the title; the version chip is placed first, at most 200 points wide.
  const ui::BoxLook chip{{8, 8, 3, 3}, 3.0F, theme::kRaised, theme::kAmber};
  row.framed("version_chip", "v" + snap.version_text, 12.0F, theme::kAmber, chip, 200.0F);
  row.gap(8.0F);
  // The swarm counts are left out while the auto-update chip is shown, which leaves their room to
  // the badge and the chip.
  if (!self_updated_from) {
    row.text("swarm_counts", swarm_counts_text(snap), 12.0F, theme::kBlue);
    row.gap(10.0F);
  }
  const ServerBadge badge = server_badge(snap);
  const ui::BoxLook badge_look{{9, 9, 3, 3}, 3.0F, theme::kBadgeBg, badge.colour};
  const ui::BoxLook updated{{8, 8, 3, 3}, 3.0F, theme::kAutoUpdateBg, theme::kGreen};
  const std::string badge_text = server_badge_text(badge, server_host(sync_options.server_url));
  float badge_max = row.room();
  std::string chip_text;
  if (self_updated_from) {
    // Room for the whole auto-update chip when it fits beside a shortened badge.
    chip_text = auto_update_chip_text(*self_updated_from);
    // This is the chip's full outer width plus the 8-point gap before it.
    const float chip_outer = ui::framed_label_size(chip_text, 11.0F, updated).x + 8.0F;
    // The badge may use the larger of two widths: min(room, 160) or the room minus the chip. With
    // 500 of room and a 220-point chip the badge gets 280; with 300 of room it still gets 160, and
    // the chip is shortened to what remains.
    badge_max = std::max(std::min(badge_max, 160.0F), badge_max - chip_outer);
  }
  row.framed("server_badge", badge_text, 11.5F, badge.colour, badge_look, badge_max);
  if (self_updated_from) {
    row.gap(8.0F);
    // The chip takes everything the badge left; it is shortened with an ellipsis, or dropped when
    // even that does not fit.
    row.framed("auto_update_chip", chip_text, 11.0F, theme::kGreen, updated, row.room());
  }
}

void LauncherApp::draw_bottom_deck(const FrameSnapshot& snap) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // The progress column gets all but 208 points of the deck's width, and the button stands 14
  // points to the right of it.
  const float column = std::max(0.0F, avail - 208.0F);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float content_height = ImGui::GetContentRegionAvail().y;
  draw_progress_area(snap, column);

  const bool busy = sync_busy->load();  // one read: text and enablement must agree
  const ActionButtonLook look = action_button_look(busy, snap.phase);
  // The button is at least 190 points wide, or the label plus 24 points of padding when that is
  // wider; it is 56 high and centred vertically in the deck's content height.
  const ImVec2 button_size(std::max(190.0F, ui::text_size(look.text, 16.0F).x + 24.0F), 56.0F);
  ImGui::SetCursorScreenPos(
      ImVec2(origin.x + column + 14.0F, origin.y + std::max(0.0F, (content_height - button_size.y) * 0.5F)));
  // These pushes are undone in reverse below; PopStyleColor(4) covers the three fills from
  // push_button_fill plus the text colour.
  ImGui::BeginDisabled(busy);
  ImGui::PushFont(ui::font_at(16.0F));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 5.0F);
  ui::push_button_fill(look.fill);
  ImGui::PushStyleColor(ImGuiCol_Text, ui::to_vec4(theme::kActionText));
  const std::string text(look.text);
  const bool clicked = ImGui::Button(text.c_str(), button_size);
  layout.push_back(ui::last_item("main_button", "bottom_deck"));
  if (!busy) ui::hover_outline();
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::EndDisabled();
  // Acting only when not busy repeats what the disabled state guarantees, using the same single
  // read of busy.
  if (clicked && !busy) on_main_action(snap.phase);
}

void LauncherApp::draw_progress_area(const FrameSnapshot& snap, float width) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float progress = progress_fraction(snap);
  const std::string percent = percent_text(progress);
  const ImVec2 psize = ui::text_size(percent, 13.0F);
  // The status line (a long error included) ends before the percentage.
  const float status_room = std::max(0.0F, width - psize.x - 12.0F);
  ui::clipped_label(snap.status_text, 12.5F, status_colour(snap), status_room);
  // The status is recorded only when it has width, since fit_text returns an empty string when not
  // even the ellipsis fits.
  if (ImGui::GetItemRectSize().x > 0.0F) layout.push_back(ui::last_item("status_text", "bottom_deck"));
  // The percentage is drawn on the draw list rather than as an item, so it sits at the column's
  // right end on the status row without moving the cursor.
  const ImVec2 pos(top.x + width - psize.x, top.y);
  ImFont* pf = ui::font_at(13.0F);
  ImGui::GetWindowDrawList()->AddText(pf, pf->FontSize, pos, ui::to_u32(theme::kBlue), percent.c_str());
  layout.push_back(ui::layout_element("percent", "bottom_deck", pos, ImVec2(pos.x + psize.x, pos.y + psize.y)));
  // Below the taller of the two, one item spacing on (which space() then replaces).
  ImGui::SetCursorScreenPos(ImVec2(
      top.x, std::max(ImGui::GetCursorScreenPos().y, top.y + psize.y + ImGui::GetStyle().ItemSpacing.y)));
  ui::space(6.0F);
  const ImVec2 bar0 = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, 16.0F));  // hover-only: the bar takes no clicks
  // The bar is painted over the rectangle the Dummy just reserved, so the recorded item and the
  // drawing coincide.
  draw_progress_bar(bar0, ImVec2(bar0.x + width, bar0.y + 16.0F), progress, snap);
  layout.push_back(ui::last_item("progress_bar", "bottom_deck"));
  ui::space(5.0F);
  // The footer shows the last action message if there is one, else the self-update notice, else
  // the fixed manifest line (see footer_text).
  ui::clipped_label(footer_text(action_message, self_update_notice->get()), 11.0F, theme::kTextSecondary, width);
  layout.push_back(ui::last_item("footer", "bottom_deck"));
}

void LauncherApp::on_main_action(SyncPhase phase) {
  // Only the Ready phase launches the game; every other phase saves the install directory and
  // starts a sync.
  if (main_action(phase) == MainAction::LaunchGame) {
    // The spawner from services is used when one is set; otherwise the game is started as a
    // detached process in the working directory that launch_game passes.
    GameSpawner spawn = services.spawn_game;
    if (!spawn) {
      spawn = [](const std::filesystem::path& exe, const std::filesystem::path& dir) {
        platform::SpawnOptions options;
        options.working_dir = dir;
        return platform::spawn_detached(exe, options);
      };
    }
    // The returned text, whether success or failure, becomes the footer's message.
    action_message = launch_game(install_dir_text, shared->game_exe.get(), spawn);
    return;
  }
  // The typed directory is saved before the sync starts.
  commit_install_dir();
  start_sync();
}

void LauncherApp::commit_install_dir() {
  // The directory is stored with surrounding whitespace trimmed by trim_unicode, then written by
  // save_config.
  config.install_dir = trimmed(install_dir_text);
  save_config();
}

}  // namespace orv
