// velkor-dialog <title>: reads the text of one message box from its standard
// input to the end, shows it in a modal GTK box on the desktop (Wayland or X11)
// and exits once the user has closed it.  velkor starts it for every box it
// shows on a desktop; dialog.h holds the protocol between the two.
//
// The text sits in a read-only text view: no markup and no mnemonic, so "<",
// "&", "@" and "_" show as typed.  It wraps at spaces and breaks a word too
// long for a line; a text taller than the screen scrolls inside a scrolled
// window (scrollbar, wheel, arrow and Page/Home/End keys) while the box and
// its OK button stay on the screen.  A text view lays out only the lines in
// sight, and the rest a piece at a time while the box is already up, so a
// text of any shape appears at once; a label would lay out all of it, at
// several widths, first.  GTK exposes the window, the whole text and the
// button to screen readers through AT-SPI.
//
// The helper ends with velkor: velkor's end of the socket closing (however
// velkor ended) ends it, and so does the kernel, with a parent-death signal,
// where it happens before the box is up.
#include <dlfcn.h>
#include <errno.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dialog.h"

// Pango draws a hyphen where it breaks a word across lines, a character the
// text does not hold ("$DEAD-BEEF" and "$DEADBEEF" must not look alike).  A
// text view gives no way to turn that off for the layouts it makes, one per
// line of text, so the helper defines Pango's call that sets a layout's
// attributes itself: the program's own definition, exported, is the one the
// toolkit's libraries call, and it adds "no hyphens" to what Pango's own is
// given.  CheckHyphenFilter makes sure of both ends at start.
using SetAttributes = void (*)(PangoLayout*, PangoAttrList*);
static SetAttributes pango_own = nullptr;  // Pango's own definition
static bool filter_hyphens = false;        // this one is what GTK calls

extern "C" __attribute__((visibility("default"))) void
pango_layout_set_attributes(PangoLayout* layout, PangoAttrList* attributes) {
  if (!pango_own) return;  // not reached: main ends first without it
  if (!filter_hyphens) {
    pango_own(layout, attributes);
    return;
  }
  // A copy: the caller's list may be shared, and is left as it was.
  PangoAttrList* own =
      attributes ? pango_attr_list_copy(attributes) : pango_attr_list_new();
  pango_attr_list_insert(own, pango_attr_insert_hyphens_new(FALSE));
  pango_own(layout, own);
  pango_attr_list_unref(own);
}

namespace {

// Finds Pango's own pango_layout_set_attributes and checks that the
// toolkit's calls reach this program's: a build with hidden visibility, a
// static toolkit or another library defining it first would bypass it
// silently.  Where either fails, one line says so and the box shows with
// Pango's own, hyphens and all; no attribute is ever dropped.  False when
// Pango's own cannot be found at all.
bool CheckHyphenFilter() {
  constexpr char kName[] = "pango_layout_set_attributes";
  void* next = ::dlsym(RTLD_NEXT, kName);
  void* first = ::dlsym(RTLD_DEFAULT, kName);
  void* ours = reinterpret_cast<void*>(&pango_layout_set_attributes);
  if (!next && first != ours) next = first;
  pango_own = reinterpret_cast<SetAttributes>(next);
  filter_hyphens = next && first == ours;
  if (!filter_hyphens) {
    std::fprintf(stderr,
                 "velkor-dialog: %s is %s; broken words may show a hyphen\n",
                 kName,
                 !next ? "not found in Pango"
                       : "not this program's where the toolkit calls it");
  }
  return next != nullptr;
}

constexpr int kMargin = 16;
constexpr int kSpacing = 12;
constexpr int kButtonWidth = 90;
constexpr int kMinimumTextWidth = 200;
// Pango breaks a word too long for a line in time that grows with the square
// of its length: a 131,000-character word takes minutes.  A text holding a
// word longer than this wraps at any character instead, which takes a
// fraction of a second.
constexpr std::size_t kLongestWordWrapped = 4096;
// The box is sized from the start of a longer text only: measuring all of it
// would lay it all out, which the text view avoids.  A longer text gets the
// box of a full screen's height.
constexpr std::size_t kMeasuredBytes = 4096;
// HarfBuzz places each combining mark by looking back over the marks before
// it: a letter under 60,000 accents takes minutes.  Marks past this many in a
// row are drawn where they fall, unplaced, which takes no time; no script
// stacks that many on one letter.
constexpr int kLongestMarkRun = 32;
constexpr int kDisplayAttempts = 3;
constexpr useconds_t kDisplayRetryMicroseconds = 100000;
// What a box is laid out for when the display names no monitor at all.
constexpr GdkRectangle kFallbackScreen = {0, 0, 1024, 768};

// The characters of CP1252's bytes 0x80 to 0x9F; the five it leaves undefined
// stay the control characters of the same number.
constexpr char32_t kCp1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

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

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at `p` (before `end`), or 0
// where none starts: no overlong form, no surrogate, nothing past U+10FFFF.
std::size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto continuation = [&](std::size_t i, unsigned char low = 0x80,
                          unsigned char high = 0xBF) {
    return i < left && p[i] >= low && p[i] <= high;
  };
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return continuation(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const bool second = b == 0xE0   ? continuation(1, 0xA0)
                        : b == 0xED ? continuation(1, 0x80, 0x9F)
                                    : continuation(1);
    return second && continuation(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const bool second = b == 0xF0   ? continuation(1, 0x90)
                        : b == 0xF4 ? continuation(1, 0x80, 0x8F)
                                    : continuation(1);
    return second && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// `text` as valid UTF-8, which GTK takes its text for: every well-formed
// sequence stays as it is, and each byte that starts none becomes its CP1252
// character, as a Windows box would show it.
std::string ValidUtf8(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    std::size_t length = SequenceLength(p, end);
    if (length > 0) {
      valid.append(reinterpret_cast<const char*>(p), length);
      p += length;
    } else {
      AppendUtf8(*p < 0xA0 ? kCp1252[*p - 0x80] : *p, valid);
      ++p;
    }
  }
  return valid;
}

// True when `text` holds a run of more than `limit` bytes without a space,
// tab or line feed.
bool HasWordLongerThan(const std::string& text, std::size_t limit) {
  std::size_t run = 0;
  for (char c : text) {
    run = c == ' ' || c == '\t' || c == '\n' ? 0 : run + 1;
    if (run > limit) return true;
  }
  return false;
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0];
}

// The monitor GTK centres a new window on: the one under the pointer, where
// the display tells (X11), else the primary or the first one.
GdkRectangle ScreenOf(GdkDisplay* display) {
  GdkMonitor* monitor = nullptr;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return kFallbackScreen;
  GdkRectangle screen;
  gdk_monitor_get_geometry(monitor, &screen);
  return screen.width > 0 && screen.height > 0 ? screen : kFallbackScreen;
}

// Turns off the placing of combining marks (OpenType's mark and mkmk
// features) over each run of more than kLongestMarkRun of them in `buffer`,
// and over the letter they sit on.
void UnplaceLongMarkRuns(GtkTextBuffer* buffer, const std::string& text) {
  GtkTextTag* unplaced = nullptr;
  int offset = 0;  // in characters, as the buffer counts
  int run_start = 0;
  int run = 0;
  auto end_run = [&] {
    if (run > kLongestMarkRun) {
      if (!unplaced) {
        unplaced = gtk_text_buffer_create_tag(buffer, nullptr, "font-features",
                                              "mark 0, mkmk 0", nullptr);
      }
      GtkTextIter from, to;
      gtk_text_buffer_get_iter_at_offset(buffer, &from,
                                         std::max(run_start - 1, 0));
      gtk_text_buffer_get_iter_at_offset(buffer, &to, offset);
      gtk_text_buffer_apply_tag(buffer, unplaced, &from, &to);
    }
    run = 0;
  };
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p), ++offset) {
    if (!g_unichar_ismark(g_utf8_get_char(p))) {
      end_run();
    } else if (run++ == 0) {
      run_start = offset;
    }
  }
  end_run();
}

struct Box {
  GtkWidget* window;
  GtkWidget* scrolled;
  GtkWidget* text;
  GtkWidget* ok;
  GtkWrapMode wrap;
};

// Enter and Escape press OK wherever the focus is; the arrow, Page, Home and
// End keys scroll the text, which holds no focus of its own.
gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  const Box* box = static_cast<const Box*>(data);
  GtkScrollType scroll;
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_Escape:
      gtk_widget_activate(box->ok);
      return TRUE;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      scroll = GTK_SCROLL_STEP_BACKWARD;
      break;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      scroll = GTK_SCROLL_STEP_FORWARD;
      break;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
      scroll = GTK_SCROLL_PAGE_BACKWARD;
      break;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
      scroll = GTK_SCROLL_PAGE_FORWARD;
      break;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      scroll = GTK_SCROLL_START;
      break;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
      scroll = GTK_SCROLL_END;
      break;
    default:
      return FALSE;
  }
  gboolean handled = FALSE;
  g_signal_emit_by_name(box->scrolled, "scroll-child", scroll, FALSE, &handled);
  return TRUE;
}

// True when standard input is a socket: velkor's, which hears from the box.
// Started by hand, with a pipe or a terminal there, the helper says nothing.
bool InputIsVelkor() {
  struct stat st;
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Tells velkor the box is on the screen, once.
gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer) {
  static bool told = false;
  if (!told) {
    const char byte = velkor::kDialogShownByte;
    ::send(STDIN_FILENO, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    told = true;
  }
  return FALSE;
}

// velkor's end of the socket has closed: velkor is gone, and its box too.
gboolean OnVelkorGone(gint, GIOCondition, gpointer) {
  std::_Exit(velkor::kDialogAbandoned);
}

// The helper never outlives velkor, even while a display it waits on never
// answers: the kernel ends it when velkor ends.  False when velkor has gone
// already, before the signal was asked for.
bool EndWithVelkor() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!InputIsVelkor()) return true;
  pollfd input = {STDIN_FILENO, 0, 0};
  return ::poll(&input, 1, 0) == 0 || !(input.revents & POLLHUP);
}

// velkor keeps the file-size limit it was started with for its own writes;
// the toolkit's shared-memory buffers and font caches are files too, and a
// box must not depend on its size to appear.  The helper takes all the hard
// limit allows.
void RaiseFileSizeLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
      limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
}

// The text of the box, all of standard input, as valid UTF-8.  All of it
// before anything else, so that velkor's write never waits on the box.
bool ReadText(std::string& text) {
  if (!ReadAll(text)) return false;
  text = ValidUtf8(text);
  return true;
}

// Opens the display the environment names: Wayland first where both are
// named, as on a Wayland desktop that also runs XWayland.  A display that is
// not named is not looked for (GTK would try the default Wayland socket).
bool OpenDisplay() {
  const bool wayland = IsSet("WAYLAND_DISPLAY");
  const bool x11 = IsSet("DISPLAY");
  if (!wayland && !x11) return false;
  gdk_set_allowed_backends(wayland && x11 ? "wayland,x11"
                           : wayland      ? "wayland"
                                          : "x11");
  // A busy X server now and then refuses a connection that a moment later it
  // takes (one start in thirty or so on a loaded machine); a few tries keep
  // such a box off standard error.  GTK's own arguments are not parsed: the
  // title is not one of them.
  for (int attempt = 0; attempt < kDisplayAttempts; ++attempt) {
    if (attempt > 0) ::usleep(kDisplayRetryMicroseconds);
    if (gtk_init_check(nullptr, nullptr)) return true;
  }
  return false;
}

// The window, the text and the OK button, not yet sized.
Box BuildBox(const std::string& title, const std::string& text) {
  Box box;
  box.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(box.window);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(window), kMargin);
  // A screen reader announces an alert and reads its text as it appears, as
  // it does a GTK message dialog.
  atk_object_set_role(gtk_widget_get_accessible(box.window), ATK_ROLE_ALERT);

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
  gtk_container_add(GTK_CONTAINER(window), content);

  // A text buffer holds the text as it is: no markup, no mnemonic.
  box.text = gtk_text_view_new();
  GtkTextView* view = GTK_TEXT_VIEW(box.text);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(view), text.data(),
                           static_cast<gint>(text.size()));
  UnplaceLongMarkRuns(gtk_text_view_get_buffer(view), text);
  gtk_text_view_set_editable(view, FALSE);
  gtk_text_view_set_cursor_visible(view, FALSE);
  box.wrap = HasWordLongerThan(text, kLongestWordWrapped) ? GTK_WRAP_CHAR
                                                          : GTK_WRAP_WORD_CHAR;
  gtk_text_view_set_wrap_mode(view, box.wrap);
  // The text on the box's own background, as a message rather than a field
  // to type in; the keyboard stays on OK.
  GtkStyleContext* style = gtk_widget_get_style_context(box.text);
  gtk_style_context_remove_class(style, GTK_STYLE_CLASS_VIEW);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      css, "textview, text { background-color: transparent; }", -1, nullptr);
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_set_can_focus(box.text, FALSE);
  // A screen reader reads the labels of an alert as it appears: to it the
  // text is the alert's label, read whole, as the label it replaces was.
  atk_object_set_role(gtk_widget_get_accessible(box.text), ATK_ROLE_LABEL);

  box.scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(box.scrolled);
  gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  // A scrollbar that is always drawn, beside the text, rather than one that
  // shows only while the pointer moves over it.
  gtk_scrolled_window_set_overlay_scrolling(scrolled, FALSE);
  gtk_scrolled_window_set_shadow_type(scrolled, GTK_SHADOW_NONE);
  gtk_container_add(GTK_CONTAINER(box.scrolled), box.text);
  gtk_box_pack_start(GTK_BOX(content), box.scrolled, TRUE, TRUE, 0);

  box.ok = gtk_button_new_with_label("OK");
  gtk_widget_set_size_request(box.ok, kButtonWidth, -1);
  gtk_widget_set_halign(box.ok, GTK_ALIGN_CENTER);
  gtk_widget_set_can_default(box.ok, TRUE);
  gtk_box_pack_start(GTK_BOX(content), box.ok, FALSE, FALSE, 0);

  // A hidden widget asks for no room at all: what is measured next is shown.
  gtk_widget_show_all(content);
  return box;
}

// The height of the start of `text` laid out `width` pixels wide as the box
// lays it out: all of a short text, else no more than fills a screen.
int MeasuredHeight(const Box& box, const std::string& text, int width,
                   int* widest) {
  std::size_t length = std::min(text.size(), kMeasuredBytes);
  // Not inside a UTF-8 sequence.
  while (length < text.size() && (text[length] & 0xC0) == 0x80) --length;
  PangoLayout* layout = gtk_widget_create_pango_layout(box.text, nullptr);
  pango_layout_set_text(layout, text.data(), static_cast<int>(length));
  // As the text view's own layouts are set: with no hyphens.
  PangoAttrList* attributes = pango_attr_list_new();
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_wrap(layout, box.wrap == GTK_WRAP_CHAR
                                    ? PANGO_WRAP_CHAR
                                    : PANGO_WRAP_WORD_CHAR);
  int height = 0;
  pango_layout_get_pixel_size(layout, widest, &height);
  g_object_unref(layout);
  return height;
}

// Sizes the box for its text on the screen it appears on: lines as long as a
// system message box makes them, the text as wide as its widest line where
// that is narrower, and as tall as it is up to what leaves an eighth of the
// screen free for a title bar and a panel; a taller text scrolls.
void SizeBox(const Box& box, const std::string& text) {
  const GdkRectangle screen = ScreenOf(gdk_display_get_default());
  const int wrap_width = std::max(screen.width * 5 / 8, 1);
  const int max_height = screen.height * 7 / 8;

  int widest = 0;
  int text_height = MeasuredHeight(box, text, wrap_width, &widest);
  int text_width =
      std::clamp(widest, std::min(kMinimumTextWidth, wrap_width), wrap_width);
  int button_height = 0;
  gtk_widget_get_preferred_height(box.ok, nullptr, &button_height);
  const int max_text_height = std::max(
      max_height - 2 * kMargin - kSpacing - button_height, button_height);
  if (text.size() > kMeasuredBytes) {
    text_width = wrap_width;
    text_height = std::max(text_height, max_text_height + 1);
  }
  int view_width = text_width;
  int view_height = text_height;
  if (text_height > max_text_height) {
    view_height = max_text_height;
    int bar_width = 0;
    gtk_widget_get_preferred_width(
        gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(box.scrolled)),
        &bar_width, nullptr);
    int bar_spacing = 0;
    gtk_widget_style_get(box.scrolled, "scrollbar-spacing", &bar_spacing,
                         nullptr);
    view_width += bar_width + bar_spacing;
  }
  view_width = std::min(view_width, screen.width - 2 * kMargin);
  gtk_widget_set_size_request(box.scrolled, view_width, view_height);
}

// Shows the box, tells velkor once it is on the screen, and returns once the
// user has closed it.
void ShowBox(Box& box) {
  g_signal_connect(box.window, "key-press-event", G_CALLBACK(OnKeyPress), &box);
  // The OK button and the window itself (the window manager's close) end the
  // box the same way.
  g_signal_connect_swapped(box.ok, "clicked", G_CALLBACK(gtk_widget_destroy),
                           box.window);
  g_signal_connect(box.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (InputIsVelkor()) {
    g_signal_connect(box.window, "map-event", G_CALLBACK(OnMapped), nullptr);
    g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                  OnVelkorGone, nullptr);
  }
  gtk_widget_grab_default(box.ok);
  gtk_widget_grab_focus(box.ok);
  gtk_window_present(GTK_WINDOW(box.window));
  gtk_main();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return velkor::kDialogBadArguments;
  if (!EndWithVelkor()) return velkor::kDialogAbandoned;
  if (!CheckHyphenFilter()) return velkor::kDialogNoDisplay;
  RaiseFileSizeLimit();
  std::string text;
  if (!ReadText(text)) return velkor::kDialogBadArguments;
  if (!OpenDisplay()) return velkor::kDialogNoDisplay;
  Box box = BuildBox(ValidUtf8(argv[1]), text);
  SizeBox(box, text);
  ShowBox(box);
  return velkor::kDialogShown;
}
