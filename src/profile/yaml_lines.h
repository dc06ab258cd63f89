#pragma once

// Line-based editing of Clash-format YAML documents. The daemon never parses a
// subscription into a tree: every change it makes is done on lines, with one rule
// (`yamlTopLevelKey`) deciding whether a line opens a top-level mapping key.
//
// All functions are pure (no state, no I/O, no errors) and safe on any thread.
// Functions that take a whole document first replace each CR LF pair by LF; a
// lone CR is left alone. Key names are compared in lowercase: callers pass
// lowercase names.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sr {

// The 18 top-level keys that the runtime profile owns (its header writes 13 of
// them; `port`, `routing-mark`, `socks-port`, `tproxy-port` and `tun` are never
// taken from a subscription).
inline constexpr std::string_view kRuntimeKeys[] = {
    "allow-lan",   "bind-address", "external-controller", "geodata-mode", "ipv6",           "log-level",
    "mixed-port",  "mode",         "port",                "profile",      "redir-port",     "routing-mark",
    "secret",      "socks-port",   "tcp-concurrent",      "tproxy-port",  "tun",            "unified-delay",
};

// The key (lowercase) that `line` opens at the top level, or nullopt when the line
// is indented, a comment, a document marker, has no key before its first colon, or
// that key holds a space or a flow-collection bracket. `line` may end in CR and/or LF.
[[nodiscard]] std::optional<std::string> yamlTopLevelKey(std::string_view line);

// The document without the top-level blocks of `keys` (a block runs from its key
// line up to the next key line) and without "---" / "..." lines; trimmed, and
// followed by one LF unless empty.
[[nodiscard]] std::string stripTopLevelKeys(std::string_view text, std::span<const std::string_view> keys);

// `stripTopLevelKeys` with `kRuntimeKeys`, plus `dns` when `dropDNS`.
[[nodiscard]] std::string stripRuntimeKeys(std::string_view text, bool dropDNS);

struct TopLevelSplit {
  std::string before;
  std::string block;  // empty when the key has no block
  std::string after;
};

// Cuts the document around the first top-level block of `key`. before + block +
// after is the CR LF normalised text; when the key is absent, before is `text`
// exactly as given and the other two are empty.
[[nodiscard]] TopLevelSplit splitTopLevelBlock(std::string_view text, std::string_view key);

// The items of the top-level `rules` list, unquoted, trimmed, without empty items,
// comment-only items and repeats (first occurrence kept).
[[nodiscard]] std::vector<std::string> extractTopLevelRules(std::string_view text);

// `s` trimmed and without its quoting: a valid double-quoted literal is decoded,
// a single-quoted one has its quotes dropped and '' pairs halved; anything else
// (a double-quoted text that does not decode among it) comes back trimmed as is.
[[nodiscard]] std::string unquoteYAMLScalar(std::string_view s);

// `s` as a YAML double-quoted scalar; `unquoteYAMLScalar` gives `s` back when `s`
// has no white space at its ends. Invalid UTF-8 bytes are written as \xNN.
[[nodiscard]] std::string quoteYAMLScalar(std::string_view s);
// Appends `quoteYAMLScalar(s)` to `out` without a temporary.
void appendQuotedYAMLScalar(std::string& out, std::string_view s);

}  // namespace sr
