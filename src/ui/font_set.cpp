#include "ui/font_set.h"

#include <cstddef>

namespace orv::ui {

// Defined in the source that the build generates from third_party/fonts.
namespace embedded {
extern const unsigned char ubuntu_light[];
extern const std::size_t ubuntu_light_size;
extern const unsigned char hack[];
extern const std::size_t hack_size;
}  // namespace embedded

std::span<const std::uint8_t> font_data(std::string_view name) {
  if (name == "Ubuntu-Light") return {embedded::ubuntu_light, embedded::ubuntu_light_size};
  if (name == "Hack") return {embedded::hack, embedded::hack_size};
  return {};
}

}  // namespace orv::ui
