#include "state.h"

#include <cstdlib>

namespace velkor {

RunState Run;

void ResetRunState(Platform& os) {
  std::free(Run.DataBuffer);
  Run = RunState();
  Run.Os = &os;
}

}  // namespace velkor
