#include "ui/frame_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ui/font_set.h"

namespace orv::ui {
namespace {

// Faces keyed by size in tenths of a point.
std::map<int, ImFont*>& fonts() {
  static std::map<int, ImFont*> map;
  return map;
}

// Right edges (screen x) of the content areas of the open fixed-width boxes, innermost
// last: wrapping and widths stop there rather than at the window's edge.
std::vector<float>& box_rights() {
  static std::vector<float> rights;
  return rights;
}

float content_right() {
  if (!box_rights().empty()) return box_rights().back();
  return ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
}

int size_key(float size) {
  return static_cast<int>(std::lround(size * 10.0F));
}

}  // namespace

ImU32 to_u32(theme::Rgb c) {
  return IM_COL32(c.r, c.g, c.b, 255);
}

ImVec4 to_vec4(theme::Rgb c) {
  return ImVec4(static_cast<float>(c.r) / 255.0F, static_cast<float>(c.g) / 255.0F, static_cast<float>(c.b) / 255.0F,
                1.0F);
}

namespace {

// Adds `face` of the embedded set at `size`; none when the face is missing. `merge`
// fills glyphs the previous face lacks.
ImFont* add_embedded_face(ImGuiIO& io, std::string_view face, float size, const ImWchar* ranges, bool merge) {
  const std::span<const std::uint8_t> data = font_data(face);
  if (data.empty()) return nullptr;
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the data is the binary's own, for the whole process
  cfg.OversampleH = 2;
  cfg.MergeMode = merge;
  // ImGui takes a mutable pointer but only reads the data when the atlas is not its owner.
  void* bytes = const_cast<std::uint8_t*>(data.data());
  return io.Fonts->AddFontFromMemoryTTF(bytes, static_cast<int>(data.size()), size, &cfg, ranges);
}

}  // namespace

void load_window_fonts(ImGuiIO& io) {
  // Latin-1 in the proportional face; the em dash, the ellipsis and the triangle bullet
  // from the monospace face when the proportional one lacks them.
  static const ImWchar kLatin[] = {0x0020, 0x00FF, 0x2014, 0x2014, 0x2026, 0x2026, 0x25B8, 0x25B8, 0};
  static const ImWchar kSymbols[] = {0x2014, 0x2014, 0x2026, 0x2026, 0x25B8, 0x25B8, 0};
  fonts().clear();
  for (float size : kTextSizes) {
    ImFont* font = add_embedded_face(io, "Ubuntu-Light", size, kLatin, false);
    if (font != nullptr) {
      (void)add_embedded_face(io, "Hack", size, kSymbols, true);
    } else {
      // Built without the font set: ImGui's own face at this size.
      ImFontConfig cfg;
      cfg.SizePixels = size;
      cfg.GlyphRanges = kLatin;
      font = io.Fonts->AddFontDefault(&cfg);
    }
    fonts()[size_key(size)] = font;
  }
}

ImFont* font_at(float size) {
  auto& map = fonts();
  if (map.empty()) return ImGui::GetFont();
  auto it = map.lower_bound(size_key(size));
  if (it == map.end()) return std::prev(it)->second;
  return it->second;
}

ImVec2 text_size(std::string_view text, float size) {
  ImFont* f = font_at(size);
  return f->CalcTextSizeA(f->FontSize, 1e9F, 0.0F, text.data(), text.data() + text.size());
}

void label(std::string_view text, float size, theme::Rgb colour) {
  ImGui::PushFont(font_at(size));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

std::string fit_text(std::string_view text, float size, float max_width) {
  return ellipsize(text, max_width, [size](std::string_view t) { return text_size(t, size).x; });
}

ImVec2 clipped_label(std::string_view text, float size, theme::Rgb colour, float max_width) {
  const std::string shown = fit_text(text, size, max_width);
  label(shown, size, colour);
  return ImGui::GetItemRectSize();
}

void wrapped_label(std::string_view text, float size, theme::Rgb colour) {
  ImGui::PushFont(font_at(size));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
  ImGui::PushTextWrapPos(content_right() - ImGui::GetWindowPos().x);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

float avail_width() {
  return std::max(0.0F, content_right() - ImGui::GetCursorScreenPos().x);
}

void hover_outline() {
  if (!ImGui::IsItemHovered()) return;
  ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), to_u32(theme::kAmber),
                                      ImGui::GetStyle().FrameRounding, 0, 1.0F);
}

void hover_outline_check_box() {
  if (!ImGui::IsItemHovered()) return;
  const ImVec2 min = ImGui::GetItemRectMin();
  const float side = ImGui::GetFrameHeight();
  ImGui::GetWindowDrawList()->AddRect(min, ImVec2(min.x + side, min.y + side), to_u32(theme::kAmber),
                                      ImGui::GetStyle().FrameRounding, 0, 1.0F);
}

LayoutElement layout_element(std::string_view name, std::string_view parent, ImVec2 min, ImVec2 max) {
  const ImVec2 origin = ImGui::GetMainViewport()->Pos;
  return LayoutElement{std::string(name), std::string(parent),
                       LayoutRect{min.x - origin.x, min.y - origin.y, max.x - origin.x, max.y - origin.y}};
}

LayoutElement last_item(std::string_view name, std::string_view parent) {
  return layout_element(name, parent, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void push_button_fill(theme::Rgb fill) {
  for (const ImGuiCol col : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive}) {
    ImGui::PushStyleColor(col, to_vec4(fill));
  }
}

void separator() {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y), ImVec2(content_right(), p.y),
                                      ImGui::GetColorU32(ImGuiCol_Separator), 1.0F);
  ImGui::Dummy(ImVec2(0.0F, 1.0F));
}

void space(float points) {
  // The cursor stands one item spacing below the previous item; a spacer item would add
  // a second spacing after itself, so the cursor is moved instead.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y - ImGui::GetStyle().ItemSpacing.y + points));
}

Box::Box(const BoxLook& look, float width)
    : look_(look),
      width_(width),
      inner_width_(width > 0.0F ? std::max(0.0F, width - look.margin.left - look.margin.right) : 0.0F),
      origin_(ImGui::GetCursorScreenPos()) {
  splitter_.Split(ImGui::GetWindowDrawList(), 2);
  splitter_.SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
  ImGui::SetCursorScreenPos(ImVec2(origin_.x + look.margin.left, origin_.y + look.margin.top));
  ImGui::BeginGroup();
  if (inner_width_ > 0.0F) {
    ImGui::PushItemWidth(inner_width_);
    box_rights().push_back(origin_.x + look.margin.left + inner_width_);
  }
}

Box::~Box() {
  if (open_) (void)end();
}

ImVec2 Box::end() {
  if (!open_) return ImVec2(0, 0);
  open_ = false;
  if (inner_width_ > 0.0F) {
    box_rights().pop_back();
    ImGui::PopItemWidth();
    // No spacer to widen the group: the frame takes the fixed width anyway, and a spacer
    // would stand one item spacing below the content and lengthen the bottom margin.
  }
  ImGui::EndGroup();
  const ImVec2 content_max = ImGui::GetItemRectMax();
  const float right = width_ > 0.0F ? origin_.x + width_ : content_max.x + look_.margin.right;
  const ImVec2 max(right, content_max.y + look_.margin.bottom);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  splitter_.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(origin_, max, to_u32(look_.fill), look_.radius);
  dl->AddRect(origin_, max, to_u32(look_.border), look_.radius, 0, 1.0F);
  splitter_.Merge(dl);
  // Leave the cursor below the box, as if it were one item.
  ImGui::SetCursorScreenPos(origin_);
  ImGui::Dummy(ImVec2(max.x - origin_.x, max.y - origin_.y));
  return ImVec2(max.x - origin_.x, max.y - origin_.y);
}

ImVec2 framed_label_size(std::string_view text, float size, const BoxLook& look) {
  const ImVec2 t = text_size(text, size);
  return ImVec2(t.x + look.margin.left + look.margin.right, t.y + look.margin.top + look.margin.bottom);
}

ImVec2 framed_label_at(ImVec2 pos, std::string_view text, float size, theme::Rgb colour, const BoxLook& look) {
  const ImVec2 outer = framed_label_size(text, size, look);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(pos.x + outer.x, pos.y + outer.y);
  dl->AddRectFilled(pos, max, to_u32(look.fill), look.radius);
  dl->AddRect(pos, max, to_u32(look.border), look.radius, 0, 1.0F);
  ImFont* f = font_at(size);
  dl->AddText(f, f->FontSize, ImVec2(pos.x + look.margin.left, pos.y + look.margin.top), to_u32(colour), text.data(),
              text.data() + text.size());
  return outer;
}

}  // namespace orv::ui
