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

// Padding, corner radius, fill and border for every card. draw_release_notes_card also reads
// margin.bottom when it estimates the space below the notes.
const ui::BoxLook kCardLook{{14, 14, 11, 11}, 5.0F, theme::kSurface, theme::kBorder};
const ui::BoxLook kTileLook{{10, 10, 8, 8}, 4.0F, theme::kRaised, theme::kBorder};

void card_title(std::string_view title) {
  ui::label(title, 12.0F, theme::kAmber);
  ui::space(6.0F);
}

void stat_tile(const StatTileText& tile, float width) {
  // A tile is never narrower than 172 + 20 = 192 pixels, whatever cell width the caller passes.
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
  // The button grows to fit its text plus frame padding on both sides, and never shrinks below
  // min_size.
  const ImVec2 size(std::max(min_size.x, t.x + style.FramePadding.x * 2), std::max(min_size.y, t.y));
  // BeginDisabled wraps every push and the button itself, so the disabled look covers the custom
  // colours too.
  ImGui::BeginDisabled(!enabled);
  ImGui::PushFont(ui::font_at(12.0F));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0F);
  ImGui::PushStyleColor(ImGuiCol_Text, ui::to_vec4(text_colour));
  ui::push_button_fill(fill);
  ImGui::PushStyleColor(ImGuiCol_Border, ui::to_vec4(border));
  const std::string label(text);
  const bool clicked = ImGui::Button(label.c_str(), size);
  // The hover outline is drawn only on buttons that can be clicked.
  if (enabled) ui::hover_outline();
  // The count of 5 covers the text and border colours plus the ones pushed by push_button_fill. It
  // must change if that helper pushes a different number.
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::EndDisabled();
  // A click is reported only for an enabled button.
  return clicked && enabled;
}

}  // namespace

void LauncherApp::draw_cards(const FrameSnapshot& snap) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Two equal columns share the width minus one item gap. For example, 800 available with a
  // spacing of 8 gives columns of 396.
  const float column = std::max(0.0F, (avail - spacing) / 2.0F);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // The screen y that the left column must not pass; the release notes card sizes its notes area
  // against it.
  const float bottom = origin.y + ImGui::GetContentRegionAvail().y;

  // One card: its frame around what `draw` lays out, recorded under `name`.
  const auto card = [&](const char* name, auto&& draw) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ui::Box box(kCardLook, column);
    draw();
    const ImVec2 size = box.end();
    // Records the card's rectangle in screen coordinates, from its top-left corner to the size
    // returned by box.end.
    layout.push_back(ui::layout_element(name, "central", at, ImVec2(at.x + size.x, at.y + size.y)));
    return size;
  };

  ImGui::BeginGroup();
  card("notes_card", [&] { draw_release_notes_card(snap, bottom); });
  ui::space(10.0F);
  // The install card is measured after the notes card has been laid out, so the stored height
  // serves the notes sizing on the next frame.
  install_card_height_ = card("install_card", [&] { draw_install_dir_card(); }).y;
  ImGui::EndGroup();

  // The right column starts at the same top as the left one, one column width plus one gap across.
  ImGui::SetCursorScreenPos(ImVec2(origin.x + column + spacing, origin.y));
  ImGui::BeginGroup();
  card("telemetry_card", [&] { draw_telemetry_card(snap); });
  ui::space(10.0F);
  card("seeding_card", [&] { draw_seeding_card(); });
  ImGui::EndGroup();
}

void LauncherApp::draw_release_notes_card(const FrameSnapshot& snap, float column_bottom) {
  card_title(kReleaseNotesTitle);
  layout.push_back(ui::last_item("notes_title", "notes_card"));
  // What the card needs below the notes, and the install directory card below it (as
  // measured last frame): the notes get the rest of the column, so that both cards stay
  // whole at the smallest window size.
  const float width = ui::avail_width();
  const std::string footnote = release_notes_footnote();
  ImFont* foot_font = ui::font_at(11.5F);
  const float footnote_height =
      foot_font->CalcTextSizeA(foot_font->FontSize, 1e9F, width, footnote.data(), footnote.data() + footnote.size()).y;
  // Everything below the notes area: 6 + 1 + 6 for the spaces and separator, the footnote, the
  // card's bottom margin, the 10-pixel gap and the install card. Before that card has been
  // measured (height 0), 90 is used instead.
  const float below_notes = 6.0F + 1.0F + 6.0F + footnote_height + kCardLook.margin.bottom + 10.0F +
                            (install_card_height_ > 0.0F ? install_card_height_ : 90.0F);
  const float room = column_bottom - ImGui::GetCursorScreenPos().y - below_notes;
  // The area comes from last frame's content height and the room left in the column.
  const float area = notes_area_height(notes_content_height_, room);

  // The notes area clips what does not fit; it never scrolls.
  constexpr ImGuiWindowFlags kNotesFlags =
      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground;
  // The max with 1 keeps the child's height positive, because ImGui reads a zero height as "fill
  // the remaining space".
  if (ImGui::BeginChild("release_notes", ImVec2(width, std::max(1.0F, area)), false, kNotesFlags)) {
    for (const std::string& note : snap.release_notes) {
      ui::label("\u25B8", 13.0F, theme::kAmber);
      ImGui::SameLine();
      ui::wrapped_label(note, 12.5F, theme::kTextPrimary);
      ui::space(4.0F);
    }
    // The cursor y inside the child after the last note is the content height, which is read on
    // the next frame.
    notes_content_height_ = ImGui::GetCursorPosY();
  }
  // EndChild runs whether BeginChild returned true or false, as ImGui requires.
  ImGui::EndChild();
  layout.push_back(ui::last_item("release_notes", "notes_card"));
  ui::space(6.0F);
  ui::separator();
  ui::space(6.0F);
  ui::wrapped_label(footnote, 11.5F, theme::kTextSecondary);
  layout.push_back(ui::last_item("notes_footnote", "notes_card"));
}

void LauncherApp::draw_install_dir_card() {
  card_title(kInstallDirTitle);
  layout.push_back(ui::last_item("install_title", "install_card"));
  ui::label("Target Game Directory:", 11.5F, theme::kTextSecondary);
  layout.push_back(ui::last_item("install_label", "install_card"));
  ui::space(4.0F);
  ImGui::SetNextItemWidth(std::max(1.0F, ui::avail_width() - 142.0F));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ui::to_vec4(theme::kDeepest));
  ImGui::InputText("##install_dir", &install_dir_text);
  layout.push_back(ui::last_item("install_field", "install_card"));
  ui::hover_outline();
  ImGui::PopStyleColor();
  // The directory is committed when the field loses focus, not on each keystroke.
  if (ImGui::IsItemDeactivated()) commit_install_dir();
  ImGui::SameLine();
  // sync_busy is loaded every frame, so the button is greyed out while it is set.
  const bool enabled = !sync_busy->load();
  const bool clicked =
      styled_button("VERIFY & REPAIR", ImVec2(132, 28), theme::kAmber, theme::kRaised, theme::kAmber, enabled);
  layout.push_back(ui::last_item("verify_button", "install_card"));
  if (clicked) {
    // Committing first makes the sync use the text currently in the field, even while the field
    // still has focus.
    commit_install_dir();
    start_sync();
  }
}

void LauncherApp::draw_telemetry_card(const FrameSnapshot& snap) {
  card_title(kTelemetryTitle);
  layout.push_back(ui::last_item("telemetry_title", "telemetry_card"));
  const float avail = ui::avail_width();
  // Each row holds two tiles, and 16 pixels are taken off for the gap between them. stat_tile may
  // still widen a tile to its minimum.
  const float cell = std::max(0.0F, (avail - 16.0F) * 0.5F);
  const std::array<StatTileText, 4> tiles = telemetry_tiles(snap);
  const auto tile = [&](std::size_t i) {
    stat_tile(tiles[i], cell);
    layout.push_back(ui::last_item(tiles[i].title, "telemetry_card"));
  };
  // The pushed ID scopes the tiles' widget IDs to this grid.
  ImGui::PushID("telemetry_grid");
  for (std::size_t row = 0; row < 2; ++row) {
    tile(row * 2);
    ImGui::SameLine(0.0F, 12.0F);  // the row is as tall as its taller tile
    tile(row * 2 + 1);
    // The extra space comes only after the first row, so the card ends directly below the second
    // row.
    if (row == 0) ui::space(10.0F);
  }
  ImGui::PopID();
}

void LauncherApp::draw_seeding_card() {
  card_title(kSeedingTitle);
  layout.push_back(ui::last_item("seeding_title", "seeding_card"));
  // Works on a copy, so config changes only in the changed branch, which also applies the
  // settings.
  bool seeding = config.seeding_enabled;
  ImGui::PushFont(ui::font_at(12.5F));
  // A check box is a widget, not a text field: the widget fills, not the field's.
  ImGui::PushStyleColor(ImGuiCol_Text, ui::to_vec4(theme::kTextPrimary));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ui::to_vec4(theme::kRaised));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ui::to_vec4(theme::kAmber));
  const bool changed = ImGui::Checkbox("Enable P2P Swarm Seeding while Launcher is open", &seeding);
  layout.push_back(ui::last_item("seeding_check_box", "seeding_card"));
  ui::hover_outline_check_box();
  // Pops the three colours pushed above, before the font.
  ImGui::PopStyleColor(3);
  ImGui::PopFont();
  if (changed) {
    config.seeding_enabled = seeding;
    apply_settings();
  }
  ui::space(8.0F);
  ui::label("Upload Bandwidth Cap:", 11.5F, theme::kTextSecondary);
  layout.push_back(ui::last_item("cap_label", "seeding_card"));
  ui::space(4.0F);
  bool first = true;
  for (const UploadCapChoice& choice : kUploadCapChoices) {
    if (!first) ImGui::SameLine();
    first = false;
    // A choice shows as selected when its kbps equals the configured cap; at most one is selected
    // unless two choices share a value.
    const bool selected = config.upload_cap_kbps == choice.kbps;
    const bool clicked =
        styled_button(choice.label, ImVec2(88, 28), selected ? theme::kSelectedCapText : theme::kTextPrimary,
                      selected ? theme::kBlue : theme::kRaised, selected ? theme::kBlue : theme::kBorder, true);
    // Each choice's layout name is "cap " followed by its label, one entry per button.
    layout.push_back(ui::last_item("cap " + std::string(choice.label), "seeding_card"));
    if (clicked) {
      // A click on the already selected choice still stores the value and calls apply_settings
      // again.
      config.upload_cap_kbps = choice.kbps;
      apply_settings();
    }
  }
}

}  // namespace orv
