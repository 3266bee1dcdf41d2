// The built velkor itself: what it links.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace velkor {
namespace {

const std::string kProgram = VELKOR_EXE;
// Its symbols: the program itself, or the file its stripped release build
// keeps them in.
const std::string kSymbols = VELKOR_SYMBOLS;

// The output of `command`, standard error included.
std::string CommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "re");
  if (!pipe) return "<popen failed>";
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, got);
  }
  pclose(pipe);
  return output;
}

// velkor must start, and patch, on a machine without X, Wayland or GTK
// libraries; only the dialog helper may need them.  It links none, whether
// it is linked statically (the plain build) or dynamically (the sanitizer and
// valgrind builds): neither its symbols nor the libraries it loads name one.
TEST(PosixBuild, VelkorLinksNoGuiLibrary) {
  const std::string symbols = CommandOutput("nm -a '" + kSymbols + "'") +
                              CommandOutput("nm -D '" + kProgram + "'");
  // A symbol table to look in at all: a stripped program hides what was
  // linked into it.
  ASSERT_NE(symbols.find("RunVelkor"), std::string::npos)
      << symbols.substr(0, 500);
  for (const char* gui :
       {"gtk_", "gdk_", "g_main_loop", "XOpenDisplay", "_XReply", "xcb_connect",
        "wl_display_connect", "FcInit", "FT_Init_FreeType"}) {
    EXPECT_EQ(symbols.find(gui), std::string::npos) << gui;
  }
  const std::string libraries = CommandOutput("ldd '" + kProgram + "'");
  for (const char* gui :
       {"gtk", "gdk", "libX", "xcb", "wayland", "fontconfig", "freetype"}) {
    EXPECT_EQ(libraries.find(gui), std::string::npos) << gui << "\n"
                                                      << libraries;
  }
}

// The C library's scanf family brings its whole input engine, and the
// floating-point parsers behind it, into the static program (some 120 KB)
// for the few numbers velkor reads from sysfs, which it reads itself.  Each
// member of the family, and the engine they share (__vfscanf_internal), has
// "scanf" in its name.
TEST(PosixBuild, VelkorLinksNoScanf) {
  // A sanitizer's runtime brings scanf stand-ins of its own: only the
  // static program, the one that ships, is asked.
  if (CommandOutput("nm -a '" + kSymbols + "'").find("__asan_init") !=
      std::string::npos) {
    GTEST_SKIP() << "velkor is built with a sanitizer's runtime";
  }
  const std::string symbols = CommandOutput("nm -a '" + kSymbols + "'") +
                              CommandOutput("nm -D '" + kProgram + "'");
  ASSERT_NE(symbols.find("RunVelkor"), std::string::npos)
      << symbols.substr(0, 500);
  std::string linked;
  std::size_t at = 0;
  while ((at = symbols.find("scanf", at)) != std::string::npos) {
    const std::size_t start = symbols.rfind('\n', at) + 1;
    const std::size_t end = symbols.find('\n', at);
    linked += symbols.substr(start, end - start) + "\n";
    at = end;
  }
  EXPECT_EQ(linked, "");
}

}  // namespace
}  // namespace velkor
