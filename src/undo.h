// The way back of a run: the undo record written from the plan before the
// first byte of a target changes, and the restore that puts the bytes of
// the record back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hash.h"
#include "plan.h"
#include "platform.h"
#include "state.h"

namespace velkor {

/// The record's first bytes and the version this program writes and reads.
inline constexpr char kUndoMagic[8] = {'V', 'E', 'L', 'K', 'U', 'N', 'D', 'O'};
inline constexpr std::uint32_t kUndoVersion = 2;

/// Writes the new file `record` for the run Run.Plan describes, through
/// `system`: every target written (its full and given names, its size
/// before the run, its holes within the places written), the bytes before
/// the run of every 512-byte sector the run writes, and per write the
/// fingerprint of each such sector as that write leaves it (the bytes of
/// writes taken through `plan`).  On the way it fills each write's Prints
/// and Printed from the same bytes: the part below its target's old end,
/// where a take-back must recognise them; or, where that part of a copy or
/// clone is cloned into the record from its source, Area in place of
/// Prints.  Then syncs the record and its folder.
/// Returns true with `made` the record's identity, and `unchanged` set when
/// the run, made as planned, leaves every target as it found it (each size
/// and every byte); false when the record cannot be made, written or synced,
/// having removed what it made, with `blame` the name at fault: a target
/// the run cannot read, else the record.
bool WriteUndoRecord(Platform& system, PlanPlatform& plan,
                     const std::string& record, FileId& made, bool& unchanged,
                     std::string& blame);

/// Takes back the run recorded in `record`, read through `system` (and,
/// when `made` is given, only while the name is still that file).  When
/// `check` is set, it first proves every recorded sector to hold its bytes
/// from before the run or those some first writes of the run left, no
/// target to be longer than the run would have made it, and reports each
/// place where that fails (kUnexpectedBytes, the first differing offset)
/// without writing anything.  Then it gives each target its size from
/// before the run, writes back only the sectors that differ, frees the
/// holes it had, and syncs each target it changed.  Returns the last
/// failure it reported (kWrongSource: a missing, cut or damaged record;
/// kWrongFile: a target not found; kWriteFailed), kNone when every target
/// holds its bytes from before the run.  With `held`, the rollback of a run
/// that holds its targets: the record's targets are those handles, in the
/// record's order (RunPlan.Recorded), which it leaves open; no name is
/// looked up or opened.
/// Each failure it finds goes to `report`, as the driver's ReportError
/// takes it: its code and the detail line.
Failure TakeBack(Platform& system, const std::string& record, bool check,
                 const std::function<void(Failure, const std::string&)>& report,
                 const FileId* made = nullptr,
                 const std::vector<FileHandle>* held = nullptr);

}  // namespace velkor
