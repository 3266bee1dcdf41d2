// The desktop message box: a small helper program, velkor-dialog, that shows
// one modal GTK box (on Wayland or X11) and ends when it is closed.  velkor
// starts it for each box, so that velkor itself links no GUI library.
//
// The protocol, all of it (velkor's side is RunDialog in platform-posix.cc,
// the helper's its main in dialog-gtk.cc):
//
// clang-format off
// | when                  | velkor                         | helper                              |
// |-----------------------|--------------------------------|-------------------------------------|
// | start                 | spawns `velkor-dialog <title>`:| asks for SIGKILL at velkor's death; |
// |                       | standard input a socket,       | ends 4 if velkor is gone already,   |
// |                       | output and error /dev/null     | 3 if Pango's own                    |
// |                       |                                | pango_layout_set_attributes is      |
// |                       |                                | missing                             |
// | the text              | sends it all, then shuts its   | reads standard input to its end,    |
// |                       | sending side                   | then opens the display (ends 3 if   |
// |                       |                                | it cannot)                          |
// | the box is mapped     | waits for the byte             | sends kDialogShownByte, once        |
// | the user closes it    | waits for the exit, unbounded  | exits 0                             |
// | velkor ends           | (its end of the socket closes) | exits 4 (or is killed)              |
// clang-format on
//
// Time limit: the byte must arrive within kDialogAppearMilliseconds of the
// helper's spawn (its own start, reading the text, opening the display and
// drawing the box; not velkor's own start before that).  Past it velkor kills
// the helper.
//
// What velkor makes of the outcome:
//
// | outcome                                  | velkor                        |
// |------------------------------------------|-------------------------------|
// | the byte arrived, then exit 0            | shown: nothing more           |
// | the byte arrived, then any other end     | the text to standard error    |
// | exit 0 without the byte                  | a failed box: the text to     |
// |                                          | standard error                |
// | exit 2 (bad call), a crash, any other    | the text to standard error    |
// | exit 3 (display cannot be opened), or    | the text to standard error;   |
// | no byte within the time limit            | no later box of the run tries |
// |                                          | the display again             |
//
// "Shown" means the byte arrived: only then did the box reach the screen.
#pragma once

namespace velkor {

/// The file name of the helper program, looked for next to velkor and in the
/// folder it is installed to.
inline constexpr char kDialogProgram[] = "velkor-dialog";

/// The byte the helper sends back on its standard input, the socket from
/// velkor, once its box is mapped; the only sign of a box shown.
inline constexpr char kDialogShownByte = '!';

/// How long after the helper's spawn its byte may arrive (see above).  A
/// display that takes the connection and never answers (a frozen compositor
/// or X server, a stale forwarded display) would otherwise hold the run for
/// ever; the times boxes take are measured in bench/README.md.
inline constexpr int kDialogAppearMilliseconds = 10000;

/// The helper's exit code once the user has closed the box it reported
/// shown.
inline constexpr int kDialogShown = 0;

/// The helper's exit code when it is not called as
/// `velkor-dialog <title>` or cannot read the text from its standard input.
inline constexpr int kDialogBadArguments = 2;

/// The helper's exit code when it cannot open the display (or cannot find
/// Pango's own pango_layout_set_attributes, which its box needs).
inline constexpr int kDialogNoDisplay = 3;

/// The helper's exit code when velkor went away (its end of the socket
/// closed) before or while the box was up: the box goes with it.
inline constexpr int kDialogAbandoned = 4;

}  // namespace velkor
