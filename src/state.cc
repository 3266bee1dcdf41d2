#include "state.h"

#include "patch.h"

namespace velkor {

RunState Run;

void ResetRunState(Platform& os) {
  ResizeBuffer(0);
  ForgetSourceRest();
  Run = RunState();
  Run.Os = &os;
}

}  // namespace velkor
