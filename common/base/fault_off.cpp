// The fault seam as the released programs have it: every call proceeds. The
// injector itself (fault_injector.cpp: counters, armed faults, plans) is linked
// only into the seam builds and the tests, whose objects then define `check`
// before this archive member is ever needed.
#include "base/seam.h"

namespace fault {

Verdict check(Op) { return Verdict::proceed; }
bool injector_linked() { return false; }

}  // namespace fault
