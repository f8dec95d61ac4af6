// placeholder until the implementation lands
#include "console.h"
