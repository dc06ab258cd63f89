#pragma once

// Editing the runtime settings from the command line. The settings operation
// replaces the whole record (a member left out takes its default, not its
// current value), so every change starts from the current record.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace sr::ctl {

// One assignment: "key=value" sets, "key+=value" appends one entry to a list,
// "key=@file" replaces a list by the file's lines ("-" reads standard input,
// given as `stdinText`). Lists of DNS servers split a plain value at ",";
// rule lists take a plain value as one rule. "key=" empties a list.
// Keys are those of the record; custom rule members as "custom_rules.<key>".
// "mode" is refused: the mode has its own command.
[[nodiscard]] Result<Json> applySettingAssignments(Json preferences, const std::vector<std::string>& assignments,
                                                   const std::string& stdinText = "");

}  // namespace sr::ctl
