#include "state.h"

namespace velkor {

RunState Run;

void ResetRunState(Platform& os) {
  Run = RunState();
  Run.Os = &os;
  Run.System = &os;
}

}  // namespace velkor
