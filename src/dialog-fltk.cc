// velkor-dialog <title> <text>: shows one modal message box on the X display
// and exits once the user has closed it.  velkor starts it for every box it
// shows on a desktop; see dialog.h for the exit codes.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "dialog.h"

namespace {

constexpr int kMargin = 16;
constexpr int kButtonWidth = 90;
constexpr int kButtonHeight = 28;
constexpr int kMinimumTextWidth = 200;

// FLTK reports a display it cannot open through Fl::fatal, which would print
// and exit with a code velkor cannot tell from a box shown; this exits
// quietly with the code that sends velkor back to standard error.
void NoDisplay(const char*, ...) { std::_Exit(velkor::kDialogNoDisplay); }

// Warnings go nowhere: the helper has no output of its own.
void Ignore(const char*, ...) {}

// The OK button and the window itself (Escape, the window manager's close)
// all end the box the same way.
void Close(Fl_Widget*, void* window) {
  static_cast<Fl_Window*>(window)->hide();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return velkor::kDialogBadArguments;
  Fl::fatal = NoDisplay;
  Fl::error = Ignore;
  Fl::warning = Ignore;
  fl_open_display();

  const char* title = argv[1];
  const std::string label = velkor::DialogLabel(argv[2]);
  fl_font(FL_HELVETICA, FL_NORMAL_SIZE);
  int text_width = 0;
  int text_height = 0;
  fl_measure(label.c_str(), text_width, text_height);
  text_width = std::max(text_width, kMinimumTextWidth);

  const int width = text_width + 2 * kMargin;
  const int height = text_height + kButtonHeight + 3 * kMargin;
  int screen_x, screen_y, screen_width, screen_height;
  Fl::screen_xywh(screen_x, screen_y, screen_width, screen_height, 0);
  Fl_Window window(screen_x + (screen_width - width) / 2,
                   screen_y + (screen_height - height) / 2, width, height,
                   title);
  Fl_Box text(kMargin, kMargin, text_width, text_height, label.c_str());
  text.align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE);
  text.labelfont(FL_HELVETICA);
  text.labelsize(FL_NORMAL_SIZE);
  Fl_Return_Button ok((width - kButtonWidth) / 2,
                      height - kMargin - kButtonHeight, kButtonWidth,
                      kButtonHeight, "OK");
  ok.callback(Close, &window);
  window.end();
  window.callback(Close, &window);
  window.size_range(width, height, width, height);
  window.set_modal();
  window.show();
  while (window.shown()) Fl::wait();
  return velkor::kDialogShown;
}
