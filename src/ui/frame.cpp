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

constexpr float kTopBarHeight = 54.0F;
constexpr float kBottomDeckHeight = 98.0F;
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;

// Opens a full-width panel at `y` of `height` with symmetric margins.
bool begin_panel(const char* id, float y, float height, ImVec2 margin, theme::Rgb fill, bool border) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x, vp->WorkPos.y + y));
  ImGui::SetNextWindowSize(ImVec2(vp->WorkSize.x, height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0F);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, border ? 1.0F : 0.0F);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::to_vec4(fill));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::to_vec4(theme::kBorder));
  const bool open = ImGui::Begin(id, nullptr, kPanelFlags);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  return open;
}

// A label drawn with its left edge at `x`, vertically centred on `mid_y`.
float label_at(float x, float mid_y, std::string_view text, float size, theme::Rgb colour) {
  ImFont* f = ui::font_at(size);
  const ImVec2 t = ui::text_size(text, size);
  ImGui::GetWindowDrawList()->AddText(f, f->FontSize, ImVec2(x, mid_y - t.y * 0.5F), ui::to_u32(colour), text.data(),
                                      text.data() + text.size());
  return t.x;
}

// A framed label whose right edge stands at `right`, vertically centred on `mid_y`.
// Returns its left edge.
float framed_label_leftwards(float right, float mid_y, std::string_view text, float size, theme::Rgb colour,
                             const ui::BoxLook& look) {
  const ImVec2 outer = ui::framed_label_size(text, size, look);
  ui::framed_label_at(ImVec2(right - outer.x, mid_y - outer.y * 0.5F), text, size, colour, look);
  return right - outer.x;
}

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
  const FrameSnapshot snap = take_frame_snapshot(*shared);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  if (begin_panel("orvane_top_bar", 0.0F, kTopBarHeight, ImVec2(18, 10), theme::kSurface, true)) {
    draw_top_bar(snap);
  }
  ImGui::End();
  if (begin_panel("orvane_bottom_deck", vp->WorkSize.y - kBottomDeckHeight, kBottomDeckHeight, ImVec2(18, 12),
                  theme::kSurface, true)) {
    draw_bottom_deck(snap);
  }
  ImGui::End();
  const float central_height = std::max(0.0F, vp->WorkSize.y - kTopBarHeight - kBottomDeckHeight);
  if (begin_panel("orvane_central", kTopBarHeight, central_height, ImVec2(18, 14), theme::kPanelBg, false)) {
    draw_cards(snap);
  }
  ImGui::End();
}

void LauncherApp::draw_top_bar(const FrameSnapshot& snap) {
  const ImVec2 wpos = ImGui::GetWindowPos();
  const ImVec2 wsize = ImGui::GetWindowSize();
  const float mid = wpos.y + wsize.y * 0.5F;
  float x = wpos.x + 18.0F;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  x += label_at(x, mid, "HALVORN", 18.0F, theme::kTextPrimary) + gap;
  x += label_at(x, mid, "//", 18.0F, theme::kAmber) + gap;
  label_at(x, mid, "ORVANE LAUNCHER", 16.0F, theme::kAmber);

  float right = wpos.x + wsize.x - 18.0F;
  const ui::BoxLook chip{{8, 8, 3, 3}, 3.0F, theme::kRaised, theme::kAmber};
  right = framed_label_leftwards(right, mid, "v" + snap.version_text, 12.0F, theme::kAmber, chip) - 8.0F;
  if (!self_updated_from) {
    const std::string counts = swarm_counts_text(snap);
    right -= ui::text_size(counts, 12.0F).x;
    label_at(right, mid, counts, 12.0F, theme::kBlue);
    right -= 10.0F;
  }
  const ServerBadge badge = server_badge(snap);
  const ui::BoxLook badge_look{{9, 9, 3, 3}, 3.0F, theme::kBadgeBg, badge.colour};
  right = framed_label_leftwards(right, mid, server_badge_text(badge, server_host(sync_options.server_url)), 11.5F,
                                 badge.colour, badge_look);
  if (self_updated_from) {
    const ui::BoxLook updated{{8, 8, 3, 3}, 3.0F, theme::kAutoUpdateBg, theme::kGreen};
    framed_label_leftwards(right - 8.0F, mid, auto_update_chip_text(*self_updated_from), 11.0F, theme::kGreen, updated);
  }
}

void LauncherApp::draw_bottom_deck(const FrameSnapshot& snap) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const float column = std::max(0.0F, avail - 208.0F);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float content_height = ImGui::GetContentRegionAvail().y;
  draw_progress_area(snap, column);

  const bool busy = sync_busy->load();  // one read: text and enablement must agree
  const ActionButtonLook look = action_button_look(busy, snap.phase);
  const ImVec2 button_size(std::max(190.0F, ui::text_size(look.text, 16.0F).x + 24.0F), 56.0F);
  ImGui::SetCursorScreenPos(
      ImVec2(origin.x + column + 14.0F, origin.y + std::max(0.0F, (content_height - button_size.y) * 0.5F)));
  ImGui::BeginDisabled(busy);
  ImGui::PushFont(ui::font_at(16.0F));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 5.0F);
  ui::push_button_fill(look.fill);
  ImGui::PushStyleColor(ImGuiCol_Text, ui::to_vec4(theme::kActionText));
  const std::string text(look.text);
  const bool clicked = ImGui::Button(text.c_str(), button_size);
  if (!busy) ui::hover_outline();
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::EndDisabled();
  if (clicked && !busy) on_main_action(snap.phase);
}

void LauncherApp::draw_progress_area(const FrameSnapshot& snap, float width) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float progress = progress_fraction(snap);
  ui::label(snap.status_text, 12.5F, status_colour(snap));
  const std::string percent = percent_text(progress);
  const ImVec2 psize = ui::text_size(percent, 13.0F);
  ImFont* pf = ui::font_at(13.0F);
  ImGui::GetWindowDrawList()->AddText(pf, pf->FontSize, ImVec2(top.x + width - psize.x, top.y),
                                      ui::to_u32(theme::kBlue), percent.c_str());
  ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(ImGui::GetCursorScreenPos().y, top.y + psize.y)));
  ui::space(6.0F);
  const ImVec2 bar0 = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, 16.0F));  // hover-only: the bar takes no clicks
  draw_progress_bar(bar0, ImVec2(bar0.x + width, bar0.y + 16.0F), progress, snap);
  ui::space(5.0F);
  ui::label(footer_text(action_message, self_update_notice->get()), 11.0F, theme::kTextSecondary);
}

void LauncherApp::on_main_action(SyncPhase phase) {
  if (main_action(phase) == MainAction::LaunchGame) {
    GameSpawner spawn = services.spawn_game;
    if (!spawn) {
      spawn = [](const std::filesystem::path& exe, const std::filesystem::path& dir) {
        platform::SpawnOptions options;
        options.working_dir = dir;
        return platform::spawn_detached(exe, options);
      };
    }
    action_message = launch_game(install_dir_text, shared->game_exe.get(), spawn);
    return;
  }
  commit_install_dir();
  start_sync();
}

void LauncherApp::commit_install_dir() {
  config.install_dir = trimmed(install_dir_text);
  save_config();
}

}  // namespace orv
