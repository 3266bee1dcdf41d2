// The desktop message box: a small helper program, velkor-dialog, that shows
// one modal FLTK dialog and ends when it is closed.  velkor starts it for each
// box, so that velkor itself links no GUI library.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

/// The file name of the helper program, looked for next to velkor and in the
/// folder it is installed to.
inline constexpr char kDialogProgram[] = "velkor-dialog";

/// The helper's exit code once the box has been shown and closed.  Any other
/// outcome (no display, a lost connection, a crash) means the user may not
/// have seen the text.
inline constexpr int kDialogShown = 0;

/// The helper's exit code when it cannot open the display.
inline constexpr int kDialogNoDisplay = 3;

/// The helper's exit code when it is not called as
/// `velkor-dialog <title> <text>`.
inline constexpr int kDialogBadArguments = 2;

/// The label that makes FLTK draw `text` exactly as given, each line feed
/// starting a new line: every "@" is doubled, since a label drawn with FLTK's
/// normal label type takes "@..." at its start or at its last "@" as a
/// symbol name.  "&" is left alone: only buttons and menus read it as a
/// shortcut marker, and the text sits in a plain box.
std::string DialogLabel(std::string_view text);

}  // namespace velkor
