/*
 * Doubles each "@" of a text: "x@y" gives "x@@y".
 */
#include "dialog.h"

namespace velkor {

std::string DialogLabel(std::string_view text) {
  std::string label;
  // More than eight "@" may reallocate.
  label.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '@') label += '@';
    label += c;
  }
  return label;
}

}  // namespace velkor
