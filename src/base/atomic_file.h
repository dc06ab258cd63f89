#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sr {

// The step of an atomic replacement that failed; callers map it to their texts.
enum class WriteStep { MakeDir, CreateTemp, Chmod, Write, Sync, Close, Rename };

struct WriteFailure {
  WriteStep step;
  Error cause;
};

// Replaces `path` atomically: parent directories created with 0700, a new
// temporary file "<tempPrefix><random>" in the same directory, mode set, bytes
// written, fsync, close, rename over `path`, then fsync of the directory so the
// rename survives a power cut. The temporary name is removed on every way out.
// A kill at any moment leaves either the old or the new file, never a torn one.
[[nodiscard]] std::expected<void, WriteFailure> atomicWriteFile(const std::string& path, std::string_view bytes,
                                                                mode_t mode, std::string_view tempPrefix);

// Creates `dir` and every missing parent with mode 0700 (an existing
// directory is no error).
[[nodiscard]] Result<void> createPrivateDirs(const std::string& dir);

// Removes a file; a file that does not exist is no error.
[[nodiscard]] Result<void> removeIfExists(const std::string& path);

// Removes temporary files "<tempPrefix>*" that a write cut short by a crash or
// power loss left in `dir`. Returns how many were removed.
size_t removeStaleTempFiles(const std::string& dir, std::string_view tempPrefix);

// Reads a whole file. nullopt error text follows the platform's wording
// ("open PATH: No such file or directory"); `missing` tells a missing file apart.
struct ReadFailure {
  bool missing;
  Error cause;
};
[[nodiscard]] std::expected<std::string, ReadFailure> readWholeFile(const std::string& path,
                                                                    size_t limit = 64u << 20);

// "op path: strerror(errno)".
[[nodiscard]] Error systemError(std::string_view op, std::string_view path, int err);

}  // namespace sr
