#include "ui/frame_draw.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace orv::ui {
namespace {

// Faces keyed by size in tenths of a point.
std::map<int, ImFont*>& fonts() {
  static std::map<int, ImFont*> map;
  return map;
}

int size_key(float size) { return static_cast<int>(std::lround(size * 10.0F)); }

}  // namespace

ImU32 to_u32(theme::Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }

ImVec4 to_vec4(theme::Rgb c) {
  return ImVec4(static_cast<float>(c.r) / 255.0F, static_cast<float>(c.g) / 255.0F, static_cast<float>(c.b) / 255.0F,
                1.0F);
}

void load_window_fonts(ImGuiIO& io) {
  // Latin-1 plus the few symbols the window writes (em dash, triangle bullet).
  static const ImWchar kRanges[] = {0x0020, 0x00FF, 0x2014, 0x2014, 0x25B8, 0x25B8, 0};
  fonts().clear();
  for (float size : kTextSizes) {
    ImFontConfig cfg;
    cfg.SizePixels = size;
    cfg.OversampleH = 2;
    cfg.GlyphRanges = kRanges;
    fonts()[size_key(size)] = io.Fonts->AddFontDefault(&cfg);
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

void wrapped_label(std::string_view text, float size, theme::Rgb colour) {
  ImGui::PushFont(font_at(size));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
  ImGui::PushTextWrapPos(0.0F);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void space(float points) {
  // The item spacing after the previous item already counts towards the gap.
  ImGui::Dummy(ImVec2(0.0F, std::max(0.0F, points - ImGui::GetStyle().ItemSpacing.y)));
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
  if (inner_width_ > 0.0F) ImGui::PushItemWidth(inner_width_);
}

Box::~Box() {
  if (open_) (void)end();
}

ImVec2 Box::end() {
  if (!open_) return ImVec2(0, 0);
  open_ = false;
  if (inner_width_ > 0.0F) {
    ImGui::PopItemWidth();
    // Keeps the group at least as wide as the box's content area.
    ImGui::Dummy(ImVec2(inner_width_, 0.0F));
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
