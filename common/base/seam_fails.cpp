// The platform's way of asking the fault seam (base/seam.h). Kept apart from
// the released seam (fault_off.cpp), which the injector's objects replace.
#include <cerrno>

#include "base/seam.h"

namespace dos::detail {

bool seam_fails(fault::Op op) {
    if (fault::check(op) != fault::Verdict::fail) return false;
    errno = EIO;
    return true;
}

}  // namespace dos::detail
