#include "run_state.h"

namespace dervane {

RunState run;

}  // namespace dervane
