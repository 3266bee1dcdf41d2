#include "dialog.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

// FLTK collapses each "@@" to one "@" and reads any other "@" at the start of
// the label, or at its last "@", as a symbol; every other byte is drawn as it
// is.  So the label must be the text with each "@" doubled and nothing else
// changed.
TEST(DialogLabel, Table) {
  struct Case {
    std::string text;
    std::string label;
  } cases[] = {
      {"", ""},
      {"Wrong source specified!\n$zz", "Wrong source specified!\n$zz"},
      {"Wrong source specified!\n@nofile", "Wrong source specified!\n@@nofile"},
      {"@->", "@@->"},
      {"@", "@@"},
      {"@@", "@@@@"},
      {"$&@", "$&@@"},
      {"a&b &&c &", "a&b &&c &"},
      {"x@y@z", "x@@y@@z"},
      {"Offset bigger then file size!\n0\n",
       "Offset bigger then file size!\n0\n"},
      {"tab\there", "tab\there"},
      {"h\xc3\xa9@\xff", "h\xc3\xa9@@\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DialogLabel(c.text), c.label);
  }
}

}  // namespace
}  // namespace velkor
