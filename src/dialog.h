// The desktop message box: a small helper program, velkor-dialog, that shows
// one modal GTK box (on Wayland or X11) and ends when it is closed.  velkor
// starts it for each box, with the title as its one argument and the text on
// its standard input, so that velkor itself links no GUI library.  That input
// is a socket: the helper reports its box shown on it, and ends when velkor's
// end of it closes.
#pragma once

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

/// The helper's exit code when velkor went away while the box was up: the box
/// goes with it.
inline constexpr int kDialogAbandoned = 4;

/// The byte the helper sends back on its standard input, a socket from
/// velkor, once its box is on the screen.  velkor waits a bounded time for it
/// and then, without a bound, for the user to close the box.
inline constexpr char kDialogShownByte = '!';

/// The helper's exit code when it is not called as
/// `velkor-dialog <title>` or cannot read the text from its standard input.
inline constexpr int kDialogBadArguments = 2;

}  // namespace velkor
