// The central panel of the launcher window: release notes, install directory,
// telemetry tiles and the seeding controls, in two columns of two cards.
#include <algorithm>
#include <string>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "ui/app.h"
#include "ui/cards_model.h"
#include "ui/frame_draw.h"

namespace orv {
namespace {

const ui::BoxLook kCardLook{{14, 14, 11, 11}, 5.0F, theme::kSurface, theme::kBorder};
const ui::BoxLook kTileLook{{10, 10, 8, 8}, 4.0F, theme::kRaised, theme::kBorder};

void card_title(std::string_view title) {
  ui::label(title, 12.0F, theme::kAmber);
  ui::space(6.0F);
}

void stat_tile(const StatTileText& tile, float width) {
  ui::Box box(kTileLook, std::max(width, 172.0F + 20.0F));
  ui::label(tile.title, 11.0F, theme::kTextSecondary);
  ui::space(2.0F);
  ui::label(tile.value, 17.5F, tile.accent);
  ui::label(tile.subtitle, 10.5F, theme::kTextSecondary);
  box.end();
}

// A button with its own text colour, fill and border; `enabled` false greys it out.
bool styled_button(std::string_view text, ImVec2 min_size, theme::Rgb text_colour, theme::Rgb fill, theme::Rgb border,
                   bool enabled) {
  const ImVec2 t = ui::text_size(text, 12.0F);
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 size(std::max(min_size.x, t.x + style.FramePadding.x * 2), std::max(min_size.y, t.y));
  ImGui::BeginDisabled(!enabled);
  ImGui::PushFont(ui::font_at(12.0F));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0F);
  ImGui::PushStyleColor(ImGuiCol_Text, ui::to_vec4(text_colour));
  ui::push_button_fill(fill);
  ImGui::PushStyleColor(ImGuiCol_Border, ui::to_vec4(border));
  const std::string label(text);
  const bool clicked = ImGui::Button(label.c_str(), size);
  if (enabled) ui::hover_outline();
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::EndDisabled();
  return clicked && enabled;
}

}  // namespace

void LauncherApp::draw_cards(const FrameSnapshot& snap) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float column = std::max(0.0F, (avail - spacing) / 2.0F);
  const ImVec2 origin = ImGui::GetCursorScreenPos();

  ImGui::BeginGroup();
  {
    ui::Box notes(kCardLook, column);
    draw_release_notes_card(snap);
  }
  ui::space(10.0F);
  {
    ui::Box dir(kCardLook, column);
    draw_install_dir_card();
  }
  ImGui::EndGroup();

  ImGui::SetCursorScreenPos(ImVec2(origin.x + column + spacing, origin.y));
  ImGui::BeginGroup();
  {
    ui::Box telemetry(kCardLook, column);
    draw_telemetry_card(snap);
  }
  ui::space(10.0F);
  {
    ui::Box seeding(kCardLook, column);
    draw_seeding_card();
  }
  ImGui::EndGroup();
}

void LauncherApp::draw_release_notes_card(const FrameSnapshot& snap) {
  card_title(kReleaseNotesTitle);
  const float top = ImGui::GetCursorScreenPos().y;
  for (const std::string& note : snap.release_notes) {
    ui::label("\u25B8", 13.0F, theme::kAmber);
    ImGui::SameLine();
    ui::wrapped_label(note, 12.5F, theme::kTextPrimary);
    ui::space(4.0F);
  }
  const float used = ImGui::GetCursorScreenPos().y - top;
  if (used < 195.0F) ImGui::Dummy(ImVec2(0.0F, 195.0F - used));
  ui::space(6.0F);
  ui::separator();
  ui::space(6.0F);
  ui::wrapped_label(release_notes_footnote(), 11.5F, theme::kTextSecondary);
}

void LauncherApp::draw_install_dir_card() {
  card_title(kInstallDirTitle);
  ui::label("Target Game Directory:", 11.5F, theme::kTextSecondary);
  ui::space(4.0F);
  ImGui::SetNextItemWidth(std::max(1.0F, ui::avail_width() - 142.0F));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ui::to_vec4(theme::kDeepest));
  ImGui::InputText("##install_dir", &install_dir_text);
  ui::hover_outline();
  ImGui::PopStyleColor();
  if (ImGui::IsItemDeactivated()) commit_install_dir();
  ImGui::SameLine();
  const bool enabled = !sync_busy->load();
  if (styled_button("VERIFY & REPAIR", ImVec2(132, 28), theme::kAmber, theme::kRaised, theme::kAmber, enabled)) {
    commit_install_dir();
    start_sync();
  }
}

void LauncherApp::draw_telemetry_card(const FrameSnapshot& snap) {
  card_title(kTelemetryTitle);
  const float avail = ui::avail_width();
  const float cell = std::max(0.0F, (avail - 16.0F) * 0.5F);
  const std::array<StatTileText, 4> tiles = telemetry_tiles(snap);
  ImGui::PushID("telemetry_grid");
  for (std::size_t row = 0; row < 2; ++row) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    stat_tile(tiles[row * 2], cell);
    const float row_bottom = ImGui::GetCursorScreenPos().y;
    ImGui::SetCursorScreenPos(ImVec2(start.x + cell + 12.0F, start.y));
    stat_tile(tiles[row * 2 + 1], cell);
    ImGui::SetCursorScreenPos(ImVec2(start.x, std::max(row_bottom, ImGui::GetCursorScreenPos().y)));
    if (row == 0) ui::space(10.0F);
  }
  ImGui::PopID();
}

void LauncherApp::draw_seeding_card() {
  card_title(kSeedingTitle);
  bool seeding = config.seeding_enabled;
  ImGui::PushFont(ui::font_at(12.5F));
  // A check box is a widget, not a text field: the widget fills, not the field's.
  ImGui::PushStyleColor(ImGuiCol_Text, ui::to_vec4(theme::kTextPrimary));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ui::to_vec4(theme::kRaised));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ui::to_vec4(theme::kAmber));
  const bool changed = ImGui::Checkbox("Enable P2P Swarm Seeding while Launcher is open", &seeding);
  ui::hover_outline();
  ImGui::PopStyleColor(3);
  ImGui::PopFont();
  if (changed) {
    config.seeding_enabled = seeding;
    apply_settings();
  }
  ui::space(8.0F);
  ui::label("Upload Bandwidth Cap:", 11.5F, theme::kTextSecondary);
  ui::space(4.0F);
  bool first = true;
  for (const UploadCapChoice& choice : kUploadCapChoices) {
    if (!first) ImGui::SameLine();
    first = false;
    const bool selected = config.upload_cap_kbps == choice.kbps;
    const bool clicked =
        styled_button(choice.label, ImVec2(88, 28), selected ? theme::kSelectedCapText : theme::kTextPrimary,
                      selected ? theme::kBlue : theme::kRaised, selected ? theme::kBlue : theme::kBorder, true);
    if (clicked) {
      config.upload_cap_kbps = choice.kbps;
      apply_settings();
    }
  }
}

}  // namespace orv
