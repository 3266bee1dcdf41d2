/*
 * Holds the single global run state, its whole-run and per-pass resets, and a helper that merges
 * byte ranges.
 */
#include "state.h"

#include <algorithm>

namespace velkor {

RunState Run;

void ResetRunState(Platform& os) {
  // This also nulls both platform pointers, so they are set afterwards.
  Run = RunState();
  Run.Os = &os;
  Run.System = &os;
}

std::vector<std::pair<std::int64_t, std::int64_t>> MergedRanges(
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      // The maximum keeps a contained range from shortening the stretch: {0,5}, {2,3}, {5,9}
      // become {0,9}.
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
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
  // SourceRest has no destructor, so this drops the handle without closing it.
  Run.DataRest = SourceRest();
  Run.Step = 0;
  Run.Planning = false;
  Run.Departed = false;
  Run.Unexpected.reset();
}

}  // namespace velkor
