// placeholder until the implementation lands
#include "fault_hooks.h"
