// Modes whose front ends are not part of this build yet.
#include "main/modes.h"

namespace orv {

Status run_window_mode(WindowModeInputs) {
  return fail("The launcher window is not available in this build; use --headless-sync or --self-update-only");
}

}  // namespace orv
