// Drawing helpers of the launcher window on top of Dear ImGui: palette conversion,
// one font per text size, labels in a size and colour, and framed boxes (a fill,
// a border and inner margins around content laid out inside them).
//
// UI thread only, inside an ImGui frame (after ImGui::NewFrame).
#pragma once

#include <string_view>

#include <imgui.h>

#include "ui/frame_model.h"
#include "ui/theme.h"

namespace orv::ui {

[[nodiscard]] ImU32 to_u32(theme::Rgb c);
[[nodiscard]] ImVec4 to_vec4(theme::Rgb c);

// Every text size (in points) the window uses.
inline constexpr float kTextSizes[] = {10.5F, 11.0F, 11.5F, 12.0F, 12.5F, 13.0F, 16.0F, 17.5F, 18.0F};

// Adds one face per entry of kTextSizes to `io`'s font atlas (before the atlas is
// built) and remembers them for font_at. The first one added stays ImGui's default.
void load_window_fonts(ImGuiIO& io);
// The face of `size` points (the nearest loaded one); ImGui's current font when none
// were loaded.
[[nodiscard]] ImFont* font_at(float size);

// Size of `text` in the face of `size`.
[[nodiscard]] ImVec2 text_size(std::string_view text, float size);
// A single label at the cursor.
void label(std::string_view text, float size, theme::Rgb colour);
// A single label shortened with "…" to at most `max_width`; returns the drawn size.
ImVec2 clipped_label(std::string_view text, float size, theme::Rgb colour, float max_width);
// `text` shortened with "…" to fit `max_width` in the face of `size`.
[[nodiscard]] std::string fit_text(std::string_view text, float size, float max_width);
// A label wrapped at the right edge of the innermost fixed-width box.
void wrapped_label(std::string_view text, float size, theme::Rgb colour);
// Width left on the current line up to the right edge of the innermost fixed-width
// box (or of the window's content region outside boxes).
[[nodiscard]] float avail_width();
// The hovered-widget border (1 px amber) around the last item while the mouse is on
// it; ImGui has one border colour for every widget state.
void hover_outline();
// The same outline around the check box's square only, so it stays clear of the label.
void hover_outline_check_box();
// The layout record of a rectangle given in screen coordinates.
[[nodiscard]] LayoutElement layout_element(std::string_view name, std::string_view parent, ImVec2 min, ImVec2 max);
// The last item's rectangle as a layout record.
[[nodiscard]] LayoutElement last_item(std::string_view name, std::string_view parent);
// Pushes `fill` as a button's colour in every state (normal, hovered, pressed): three
// style colours for the caller to pop. The theme's hover and press fills would hide the
// text of buttons with a fill of their own.
void push_button_fill(theme::Rgb fill);
// A 1 px horizontal line across the innermost fixed-width box.
void separator();
// Makes the gap between the previous item and the next exactly `points`, in place of
// the theme's item spacing (which would otherwise be added on top).
void space(float points);

// Inner margins of a framed box.
struct Margin {
  float left = 0.0F;
  float right = 0.0F;
  float top = 0.0F;
  float bottom = 0.0F;
};

// Look of a framed box: fill, 1 px border colour, corner radius and inner margins.
struct BoxLook {
  Margin margin;
  float radius = 0.0F;
  theme::Rgb fill;
  theme::Rgb border;
};

// A box drawn behind content that is laid out inside it: construct, lay out the
// content, then `end()`. `width` > 0 fixes the outer width; otherwise the box wraps
// its content. Boxes nest.
class Box {
 public:
  Box(const BoxLook& look, float width);
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  ~Box();
  // Closes the box and draws its frame. Returns the outer rectangle's size.
  ImVec2 end();
  // Width available for the content (0 when the box wraps its content).
  [[nodiscard]] float inner_width() const { return inner_width_; }

 private:
  BoxLook look_;
  float width_;
  float inner_width_;
  ImVec2 origin_;
  ImDrawListSplitter splitter_;
  bool open_ = true;
};

// A box around one label, placed with its top-left corner at `pos` (screen
// coordinates) and drawn straight away. Returns its outer size.
ImVec2 framed_label_at(ImVec2 pos, std::string_view text, float size, theme::Rgb colour, const BoxLook& look);
// Outer size of the same box, without drawing.
[[nodiscard]] ImVec2 framed_label_size(std::string_view text, float size, const BoxLook& look);

}  // namespace orv::ui
