#include "state.h"

namespace velkor {

RunState Run;

void ResetRunState(Platform& os) {
  Run = RunState();
  Run.Os = &os;
  Run.System = &os;
}

void ResetPassState() {
  Run.TargetFile.clear();
  Run.WriteOffset = 0;
  Run.SilentMode = false;
  Run.ExitStatusMode = false;
  Run.LastErrorCode = Failure::kNone;
  Run.ErrorDetail.clear();
  Run.DataBuffer.reset();
  Run.DataLength = 0;
  Run.DataCapacity = 0;
  Run.DataRest = SourceRest();
  Run.Step = 0;
  Run.Planning = false;
  Run.Departed = false;
  Run.Unexpected.reset();
}

}  // namespace velkor
