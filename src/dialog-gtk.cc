// velkor-dialog <title>: reads the text of one message box from its standard
// input to the end, shows it in a modal GTK box on the desktop (Wayland or X11)
// and exits once the user has closed it.  velkor starts it for every box it
// shows on a desktop; see dialog.h for the exit codes.
//
// The text sits in a plain label: no markup and no mnemonic, so "<", "&", "@"
// and "_" show as typed.  The label wraps at spaces and breaks a word too long
// for a line; a text taller than the screen scrolls inside a scrolled window
// (scrollbar, wheel, arrow and Page/Home/End keys) while the box and its OK
// button stay on the screen.  GTK exposes the window, the label and the button
// to screen readers through AT-SPI.
#include <errno.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "dialog.h"

namespace {

constexpr int kMargin = 16;
constexpr int kSpacing = 12;
constexpr int kButtonWidth = 90;
constexpr int kMinimumTextWidth = 200;
// Pango breaks a word too long for a line in time that grows with the square
// of its length: a 131,000-character word takes minutes.  A text holding a
// word longer than this wraps at any character instead, which takes a
// fraction of a second.
constexpr std::size_t kLongestWordWrapped = 4096;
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

// The width GTK gives one character of `widget`'s font, rounded up, as it
// counts a label's width in characters.
int CharPixels(GtkWidget* widget) {
  PangoContext* context = gtk_widget_get_pango_context(widget);
  PangoFontMetrics* metrics = pango_context_get_metrics(
      context, pango_context_get_font_description(context),
      pango_context_get_language(context));
  const int width =
      std::max(pango_font_metrics_get_approximate_char_width(metrics),
               pango_font_metrics_get_approximate_digit_width(metrics));
  pango_font_metrics_unref(metrics);
  return std::max(PANGO_PIXELS_CEIL(width), 1);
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

struct Box {
  GtkWidget* window;
  GtkWidget* scrolled;
  GtkWidget* ok;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return velkor::kDialogBadArguments;
  // All of the text before anything else, so that velkor's write never waits
  // on the box.
  std::string text;
  if (!ReadAll(text)) return velkor::kDialogBadArguments;
  text = ValidUtf8(text);
  const std::string title = ValidUtf8(argv[1]);

  // The box goes to the display the environment names: Wayland first where
  // both are named, as on a Wayland desktop that also runs XWayland.  A
  // display that is not named is not looked for (GTK would try the default
  // Wayland socket).
  const bool wayland = IsSet("WAYLAND_DISPLAY");
  const bool x11 = IsSet("DISPLAY");
  if (!wayland && !x11) return velkor::kDialogNoDisplay;
  gdk_set_allowed_backends(wayland && x11 ? "wayland,x11"
                           : wayland      ? "wayland"
                                          : "x11");
  // A busy X server now and then refuses a connection that a moment later it
  // takes (one start in thirty or so on a loaded machine); a few tries keep
  // such a box off standard error.  GTK's own arguments are not parsed: the
  // title is not one of them.
  bool opened = false;
  for (int attempt = 0; !opened && attempt < kDisplayAttempts; ++attempt) {
    if (attempt > 0) ::usleep(kDisplayRetryMicroseconds);
    opened = gtk_init_check(nullptr, nullptr);
  }
  if (!opened) return velkor::kDialogNoDisplay;

  const GdkRectangle screen = ScreenOf(gdk_display_get_default());
  // Lines as long as a system message box makes them; the box keeps an
  // eighth of the screen's height free for a title bar and a panel.
  const int wrap_width = std::max(screen.width * 5 / 8, 1);
  const int max_height = screen.height * 7 / 8;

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

  // Plain text: gtk_label_set_text turns markup and mnemonics off.
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  const PangoWrapMode wrap = HasWordLongerThan(text, kLongestWordWrapped)
                                 ? PANGO_WRAP_CHAR
                                 : PANGO_WRAP_WORD_CHAR;
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), wrap);
  // A word broken across lines gets no hyphen drawn at the break: the text
  // shows only its own characters ("$41-42" and "$4142" must not look alike).
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_yalign(GTK_LABEL(label), 0);

  box.scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(box.scrolled);
  gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  // A scrollbar that is always drawn, beside the text, rather than one that
  // shows only while the pointer moves over it.
  gtk_scrolled_window_set_overlay_scrolling(scrolled, FALSE);
  gtk_scrolled_window_set_shadow_type(scrolled, GTK_SHADOW_NONE);
  gtk_container_add(GTK_CONTAINER(box.scrolled), label);
  GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(box.scrolled));
  gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
  gtk_box_pack_start(GTK_BOX(content), box.scrolled, TRUE, TRUE, 0);

  box.ok = gtk_button_new_with_label("OK");
  gtk_widget_set_size_request(box.ok, kButtonWidth, -1);
  gtk_widget_set_halign(box.ok, GTK_ALIGN_CENTER);
  gtk_widget_set_can_default(box.ok, TRUE);
  gtk_box_pack_start(GTK_BOX(content), box.ok, FALSE, FALSE, 0);

  // A hidden widget asks for no room at all: what is measured below is shown.
  gtk_widget_show_all(content);

  // The text as wide as its widest line, wrapped where that is wider than
  // the wrapping width.
  PangoLayout* layout = gtk_widget_create_pango_layout(label, text.c_str());
  pango_layout_set_width(layout, wrap_width * PANGO_SCALE);
  pango_layout_set_wrap(layout, wrap);
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);
  int widest = 0;
  pango_layout_get_pixel_size(layout, &widest, nullptr);
  g_object_unref(layout);
  const int text_width =
      std::clamp(widest, std::min(kMinimumTextWidth, wrap_width), wrap_width);
  gtk_widget_set_size_request(label, text_width, -1);
  // Told no width in characters, GTK measures a wrapping label at the
  // narrowest width it could take, one character to a line, which for a long
  // text takes seconds, and asks for its longest line unwrapped as its
  // natural width.  About the width set above, in characters, keeps both
  // measures to ordinary lines and the box as wide as planned.
  const int chars = std::max(text_width / CharPixels(label), 1);
  gtk_label_set_width_chars(GTK_LABEL(label), chars);
  gtk_label_set_max_width_chars(GTK_LABEL(label), chars);
  int text_height = 0;
  gtk_widget_get_preferred_height_for_width(label, text_width, nullptr,
                                            &text_height);

  int button_height = 0;
  gtk_widget_get_preferred_height(box.ok, nullptr, &button_height);
  const int max_text_height = std::max(
      max_height - 2 * kMargin - kSpacing - button_height, button_height);
  int view_width = text_width;
  int view_height = text_height;
  if (text_height > max_text_height) {
    view_height = max_text_height;
    int bar_width = 0;
    gtk_widget_get_preferred_width(gtk_scrolled_window_get_vscrollbar(scrolled),
                                   &bar_width, nullptr);
    int bar_spacing = 0;
    gtk_widget_style_get(box.scrolled, "scrollbar-spacing", &bar_spacing,
                         nullptr);
    view_width += bar_width + bar_spacing;
  }
  view_width = std::min(view_width, screen.width - 2 * kMargin);
  gtk_widget_set_size_request(box.scrolled, view_width, view_height);

  g_signal_connect(box.window, "key-press-event", G_CALLBACK(OnKeyPress), &box);
  // The OK button and the window itself (the window manager's close) end the
  // box the same way.
  g_signal_connect_swapped(box.ok, "clicked", G_CALLBACK(gtk_widget_destroy),
                           box.window);
  g_signal_connect(box.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_grab_default(box.ok);
  gtk_widget_grab_focus(box.ok);
  gtk_window_present(window);
  gtk_main();
  return velkor::kDialogShown;
}
