// Modes whose front ends are not part of this build yet.
#include "main/modes.h"

namespace orv {

}  // namespace orv
