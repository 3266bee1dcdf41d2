// velkor-dialog <title>: reads the text of one message box from its standard
// input to the end, shows it in a modal box on the X display and exits once
// the user has closed it.  velkor starts it for every box it shows on a
// desktop; see dialog.h for the exit codes.
//
// The text sits in a read-only text area (Fl_Text_Display) rather than in a
// label: it draws every byte as given, with no "@" symbols and no "&"
// shortcuts; it wraps lines at spaces and breaks a word too long for a line;
// and a text taller than the screen scrolls inside it, with the scrollbar,
// the mouse wheel or the arrow, Page and Home/End keys, while the box itself
// and its OK button stay on the screen.
#include <FL/Fl.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/fl_utf8.h>
#include <FL/x.H>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "dialog.h"

namespace {

constexpr int kMargin = 16;
constexpr int kButtonWidth = 90;
constexpr int kButtonHeight = 28;
constexpr int kMinimumTextWidth = 200;
// The blank Fl_Text_Display leaves around its text, inside its box.
constexpr int kTextAreaMarginX = 3 + 3;
constexpr int kTextAreaMarginY = 1 + 1;
// At most this many bytes are measured in one call: X measures a string in
// 16-bit units, which a long line overflows.
constexpr std::size_t kMeasureChunk = 256;
constexpr int kDisplayAttempts = 3;
constexpr useconds_t kDisplayRetryMicroseconds = 100000;

// FLTK reports a display it cannot open, or loses, through Fl::fatal, which
// would print and exit with a code velkor cannot tell from a box shown; this
// exits quietly with the code that sends velkor back to standard error.
void NoDisplay(const char*, ...) { std::_Exit(velkor::kDialogNoDisplay); }

// Warnings go nowhere: the helper has no output of its own.
void Ignore(const char*, ...) {}

// The OK button and the window itself (Escape, the window manager's close)
// all end the box the same way.
void Close(Fl_Widget*, void* window) {
  static_cast<Fl_Window*>(window)->hide();
}

// Reads standard input to its end into `text`; false on a read error.
bool ReadAll(std::string& text) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// `text` as valid UTF-8.  Fl_Text_Buffer takes its text for UTF-8 and draws
// garbage after a byte that starts no valid sequence; each such byte becomes
// the character FLTK's labels draw for it (its CP1252 character), and every
// valid sequence stays as it is.
std::string ValidUtf8(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    int length = 0;
    unsigned character = fl_utf8decode(p, end, &length);
    char sequence[8];
    valid.append(sequence,
                 static_cast<std::size_t>(fl_utf8encode(character, sequence)));
    p += std::max(length, 1);
  }
  return valid;
}

// The width of the widest line of `text` in the current font, or `limit`
// when some line is at least that wide.
int WidestLine(const std::string& text, int limit) {
  double widest = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    double width = 0;
    for (std::size_t p = start; p < end && width < limit;) {
      std::size_t q = std::min(p + kMeasureChunk, end);
      // Never split a UTF-8 sequence between two measures.
      while (q < end && (static_cast<unsigned char>(text[q]) & 0xC0) == 0x80) {
        ++q;
      }
      width += fl_width(text.data() + p, static_cast<int>(q - p));
      p = q;
    }
    widest = std::max(widest, width);
    if (widest >= limit) return limit;
    start = end + 1;
  }
  return static_cast<int>(std::ceil(widest));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return velkor::kDialogBadArguments;
  // All of the text before anything else, so that velkor's write never waits
  // on the box.
  std::string text;
  if (!ReadAll(text)) return velkor::kDialogBadArguments;
  text = ValidUtf8(text);
  Fl::fatal = NoDisplay;
  Fl::error = Ignore;
  Fl::warning = Ignore;
  // A busy X server now and then refuses a connection that a moment later it
  // takes (one start in thirty or so on a loaded machine); a few tries keep
  // such a box off standard error.  No DISPLAY at all fails at once.
  Display* display = nullptr;
  for (int attempt = 0; !display && attempt < kDisplayAttempts; ++attempt) {
    if (attempt > 0) ::usleep(kDisplayRetryMicroseconds);
    display = XOpenDisplay(nullptr);
    const char* name = std::getenv("DISPLAY");
    if (!name || !name[0]) break;
  }
  if (!display) return velkor::kDialogNoDisplay;
  fl_open_display(display);

  int screen_x, screen_y, screen_width, screen_height;
  Fl::screen_xywh(screen_x, screen_y, screen_width, screen_height, 0);
  // Lines as long as a system message box makes them; the box keeps an
  // eighth of the screen's height free for a title bar and a panel.
  const int wrap_width = std::max(kMinimumTextWidth, screen_width * 5 / 8);
  const int max_height = screen_height * 7 / 8;

  const Fl_Font font = FL_HELVETICA;
  const Fl_Fontsize size = FL_NORMAL_SIZE;
  fl_font(font, size);
  const int line_height = fl_height();
  const int text_width =
      std::max(WidestLine(text, wrap_width), kMinimumTextWidth);

  Fl_Text_Buffer buffer;
  buffer.text(text.c_str());
  const int max_text_height = std::max(
      max_height - kButtonHeight - 3 * kMargin - kTextAreaMarginY, line_height);
  Fl_Window window(0, 0, 1, 1);
  Fl_Text_Display area(kMargin, kMargin, text_width + kTextAreaMarginX,
                       max_text_height + kTextAreaMarginY);
  area.box(FL_FLAT_BOX);
  area.color(FL_BACKGROUND_COLOR);
  area.textfont(font);
  area.textsize(size);
  area.hide_cursor();
  // No vertical scrollbar unless the text needs one: Fl_Text_Display would
  // show it, and wrap the lines narrower, while the last line still fits
  // (with this alignment, once there is a pixel to spare below it).
  area.scrollbar_align(FL_ALIGN_BOTTOM);
  area.buffer(buffer);
  area.wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
  // Counted with the wrapping, this takes in a last line that has text but
  // not the empty one after a final line feed.
  int lines = area.count_lines(0, buffer.length(), true);
  if (text.empty() || text.back() == '\n') ++lines;

  int text_height = lines * line_height + 1;
  int area_width = text_width + kTextAreaMarginX;
  if (text_height > max_text_height) {
    text_height = max_text_height - max_text_height % line_height;
    area.scrollbar_align(FL_ALIGN_BOTTOM_RIGHT);
    area_width +=
        area.scrollbar_width() ? area.scrollbar_width() : Fl::scrollbar_size();
  }
  const int area_height = text_height + kTextAreaMarginY;
  const int width = std::min(area_width + 2 * kMargin, screen_width);
  const int height = area_height + kButtonHeight + 3 * kMargin;
  area.resize(kMargin, kMargin, width - 2 * kMargin, area_height);
  Fl_Return_Button ok((width - kButtonWidth) / 2,
                      height - kMargin - kButtonHeight, kButtonWidth,
                      kButtonHeight, "OK");
  ok.callback(Close, &window);
  window.end();
  window.resize(screen_x + (screen_width - width) / 2,
                screen_y + (screen_height - height) / 2, width, height);
  window.label(argv[1]);
  window.callback(Close, &window);
  window.size_range(width, height, width, height);
  window.set_modal();
  window.show();
  while (window.shown()) Fl::wait();
  return velkor::kDialogShown;
}
