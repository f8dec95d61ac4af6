// placeholder until the implementation lands
#include "dos_files.h"
