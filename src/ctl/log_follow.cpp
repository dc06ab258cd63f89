#include "ctl/log_follow.h"

#include <vector>

namespace sr::ctl {

std::string newLogText(const std::string& previous, const std::string& current) {
  // current = (end of previous) + new text: the longest prefix of `current`
  // that is a suffix of `previous` is the part already shown. Knuth-Morris-
  // Pratt with `current` as the pattern run over `previous` finds it in
  // linear time.
  if (current.empty()) return "";
  std::vector<size_t> fallback(current.size(), 0);
  for (size_t i = 1, k = 0; i < current.size(); ++i) {
    while (k > 0 && current[i] != current[k]) k = fallback[k - 1];
    if (current[i] == current[k]) ++k;
    fallback[i] = k;
  }
  size_t matched = 0;
  for (char c : previous) {
    if (matched == current.size()) matched = fallback[matched - 1];
    while (matched > 0 && c != current[matched]) matched = fallback[matched - 1];
    if (c == current[matched]) ++matched;
  }
  return current.substr(matched);
}

}  // namespace sr::ctl
