// The offline showcase mode: the picture of the window, rendered on the main thread.
#include "main/modes.h"
#include "ui/showcase.h"

namespace orv {

Status run_showcase_mode(const std::string& server_url, const std::filesystem::path& png) {
  return ui::render_showcase_png(server_url, png);
}

}  // namespace orv
