#pragma once

#include <string>

namespace sr::ctl {

// The text of `current` that `previous` did not show yet. Both are tails of the
// same growing log (the daemon answers its last bytes), so the window may have
// moved: the longest start of `current` that ends `previous` was shown
// already. With no overlap (the log was started again, or grew by more than a
// whole window) all of `current` is new.
[[nodiscard]] std::string newLogText(const std::string& previous, const std::string& current);

}  // namespace sr::ctl
