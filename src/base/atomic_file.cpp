/*
 * Implements the file helpers on raw POSIX calls: directory creation, atomic replacement through a
 * temporary file and rename, sweeping of leftover temporary files, size-bounded whole-file reads,
 * and the shared "op path: reason" error text. atomicWriteFile first creates the parent with
 * makeDirs, then relies on a scope guard that closes the descriptor and unlinks the temporary name
 * unless the rename succeeded. Each failure is built by systemError from the errno taken at the
 * failing call.
 */
#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace sr {
namespace {

// Parent directory by the last slash: "a/b" gives "a", "/a" gives "/", and a bare name "a" gives
// ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with 0700 for every directory it creates.
int makeDirs(const std::string& dir) {
  struct stat st{};
  // An existing path ends the recursion; an existing non-directory is reported as ENOTDIR instead
  // of being created over.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::string parent = dirOf(dir);
  // Climbing stops at "/", at "." and when dirOf returns its input unchanged, so both relative and
  // absolute paths terminate.
  if (parent != dir && parent != "/" && parent != ".") {
    if (int rc = makeDirs(parent); rc != 0) return rc;
  }
  // EEXIST is accepted because another process may create the same directory between the stat and
  // the mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ::strerror(err);
  return Error(std::move(text));
}

std::expected<void, WriteFailure> atomicWriteFile(const std::string& path, std::string_view bytes, mode_t mode,
                                                  std::string_view tempPrefix) {
  auto failure = [](WriteStep step, Error e) { return std::unexpected(WriteFailure{step, std::move(e)}); };
  const std::string dir = dirOf(path);
  if (int rc = makeDirs(dir); rc != 0) return failure(WriteStep::MakeDir, systemError("mkdir", dir, rc));

  std::string temp = dir + "/" + std::string(tempPrefix) + "XXXXXX";
  // mkostemp replaces the six X's inside temp's own buffer, so temp holds the real name
  // afterwards, which Cleanup and the rename both use.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failure(WriteStep::CreateTemp, systemError("open", temp, errno));

  // Holds references to fd and temp, so setting fd to -1 before the explicit close keeps the
  // destructor from closing it a second time.
  struct Cleanup {
    int& fd;
    const std::string& temp;
    bool renamed = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(temp.c_str());
    }
  } cleanup{fd, temp};

  if (::fchmod(fd, mode) != 0) return failure(WriteStep::Chmod, systemError("chmod", temp, errno));
  // Loops because write may accept fewer bytes than asked; EINTR retries from the same offset.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(WriteStep::Write, systemError("write", temp, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failure(WriteStep::Sync, systemError("sync", temp, errno));
  // fd is cleared before close, so a failing close is not followed by a second close in Cleanup;
  // the temporary file is still unlinked then.
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return failure(WriteStep::Close, systemError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return failure(WriteStep::Rename, systemError("rename " + temp, path, errno));
  }
  // The temporary name now refers to the target, so Cleanup must no longer unlink it.
  cleanup.renamed = true;
  // Make the rename itself durable; a failure here cannot undo the write, and the
  // file is complete either way, so it is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> createPrivateDirs(const std::string& dir) {
  if (int rc = makeDirs(dir); rc != 0) return fail(systemError("mkdir", dir, rc));
  return {};
}

Result<void> removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(systemError("remove", path, errno));
  return {};
}

size_t removeStaleTempFiles(const std::string& dir, std::string_view tempPrefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // At least one character must follow the prefix, so an entry named exactly the prefix is kept;
    // names are collected first and unlinked only after closedir.
    if (name.size() > tempPrefix.size() && name.starts_with(tempPrefix)) stale.emplace_back(name);
  }
  ::closedir(d);
  size_t removed = 0;
  for (const auto& name : stale) {
    // Entries that cannot be unlinked are skipped and simply not counted.
    if (::unlink((dir + "/" + name).c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<std::string, ReadFailure> readWholeFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Only ENOENT marks the failure as missing; permission and other open errors report missing as
    // false.
    return std::unexpected(ReadFailure{err == ENOENT, systemError("open", path, err)});
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(ReadFailure{false, systemError("read", path, err)});
    }
    if (n == 0) break;
    // Checked before appending, so the result never exceeds limit; a file of exactly limit bytes
    // is accepted.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return std::unexpected(ReadFailure{false, Error("read " + path + ": file too large")});
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace sr
