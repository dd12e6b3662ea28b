/*
 * Write does the work under mu_: it derives the file name from the clock, and when that differs
 * from currentName_ it opens the new file, calls rotate and then swaps the descriptor. rotate
 * takes a lock file around linkAndCleanUp, which repoints the link, collects expired files and
 * hands them to a detached thread. That thread shares only the Deletions counter with the writer,
 * and WaitForDeletions watches it. Failure to open a file goes back to the caller, while trouble
 * in rotate goes to the error sink and the line is still written.
 */
#include "frame/rotating_file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace frame {

constexpr mode_t DIR_MODE = 0755;
constexpr mode_t FILE_MODE = 0644;

// Held through a shared_ptr by the writer and by each deletion thread, so a thread that outlasts
// the writer still has a valid mutex and counter. pending is guarded by mu and counts batches, not
// files.
struct RotatingFileWriter::Deletions {
  mutable std::mutex mu;
  mutable std::condition_variable done;
  int pending = 0;
};

namespace {

// The caller passes the error number, since the string work here could overwrite errno.
std::string sysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// "/var/log/a.log" gives "/var/log", "/a.log" gives "/" and "a.log" gives ".".
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Creates a file that must not exist yet, with the file mode applied explicitly.
int createExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
  // The umask cuts the mode given to open: under 077 the file would stay at 0600.
  if (fd >= 0) ::fchmod(fd, FILE_MODE);
  return fd;
}

}  // namespace

Error CreateDirectories(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips a leading slash: "/a/b" yields "/a", then "/a/b". On the last
    // round pos is npos, so substr takes the whole path and the loop ends.
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), DIR_MODE) == 0) {
      ::chmod(prefix.c_str(), DIR_MODE);
      continue;
    }
    int err = errno;
    struct stat st {};
    // A directory that is already there counts as success, even if another process made it a
    // moment ago. Anything else under that name is reported as ENOTDIR.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return sysError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
  return std::nullopt;
}

RotatingFileWriter::RotatingFileWriter(std::string linkPath, std::chrono::seconds maxAge, std::chrono::seconds period,
                                       Clock clock, ErrorSink errorSink)
    : linkPath_(std::move(linkPath)),
      maxAge_(maxAge),
      period_(period),
      clock_(std::move(clock)),
      errorSink_(std::move(errorSink)),
      deletions_(std::make_shared<Deletions>()) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  if (!errorSink_) {
    errorSink_ = [](std::string_view s) {
      // write may take only part of the text, so the loop sends the rest. A failure other than an
      // interruption drops what remains.
      while (!s.empty()) {
        ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
      }
    };
  }
}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileWriter::FileNameFor(std::chrono::system_clock::time_point t) const {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // Guards against a conversion that rounds up, which would put the last fraction of a period into
  // the next one.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Periods are counted on the local wall clock from midnight.
  long sinceMidnight = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
  long period = static_cast<long>(period_.count());
  // Rounds down to the start of the period. With 6 hours (21600 s), 14:35:10 is 52510 s, the
  // remainder is 9310 and the start is 43200, or 12:00. A period of zero or less gives midnight
  // and avoids dividing by zero.
  long start = period > 0 ? sinceMidnight - sinceMidnight % period : 0;
  tm.tm_hour = static_cast<int>(start / 3600);
  tm.tm_min = static_cast<int>(start / 60 % 60);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, ".%Y%m%d%H%M", &tm);
  return linkPath_ + std::string(stamp, n);
}

Error RotatingFileWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  std::string name = FileNameFor(now);
  if (name != currentName_) {
    int fd = -1;
    // The new file is opened before the old one is given up: on failure fd_ and currentName_ stay
    // as they were, and the next Write tries again.
    if (auto err = openFile(name, fd)) return err;
    rotate(name, now);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    // Set even when rotate reported a problem, so rotation is not repeated for every line of the
    // period.
    currentName_ = std::move(name);
  }
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", currentName_, errno);
    // Holding mu_ through partial writes keeps lines from different threads from mixing.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

void RotatingFileWriter::WaitForDeletions() const {
  std::unique_lock lock(deletions_->mu);
  deletions_->done.wait(lock, [&] { return deletions_->pending == 0; });
}

Error RotatingFileWriter::openFile(const std::string& name, int& fd) {
  if (auto err = CreateDirectories(parentOf(name))) return err;
  fd = createExclusive(name);
  // The period's file may exist already, for instance after a restart; it is then continued at its
  // end.
  if (fd < 0 && errno == EEXIST) fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return sysError("open", name, errno);
  return std::nullopt;
}

// The lock file keeps a second process (or a stale run) from moving the link
// and deleting files at the same time; a leftover one skips the step.
void RotatingFileWriter::rotate(const std::string& name, std::chrono::system_clock::time_point now) {
  std::string lockName = name + "_lock";
  int lockFd = createExclusive(lockName);
  if (lockFd < 0) {
    // The sink runs while Write holds mu_, so it must not call Write on this same writer.
    errorSink_("failed to rotate: " + sysError("create", lockName, errno) + "\n");
    return;
  }
  ::close(lockFd);
  Error err = linkAndCleanUp(name, now);
  ::unlink(lockName.c_str());
  if (err) errorSink_("failed to rotate: " + *err + "\n");
}

Error RotatingFileWriter::linkAndCleanUp(const std::string& name, std::chrono::system_clock::time_point now) {
  // Build the link beside the target and rename it over the old one, so the
  // link always points at some file.
  std::string tmpLink = name + "_symlink";
  if (::symlink(name.c_str(), tmpLink.c_str()) != 0) return sysError("symlink", tmpLink, errno);
  if (::rename(tmpLink.c_str(), linkPath_.c_str()) != 0) {
    // Saved first, because unlink may change errno.
    int err = errno;
    ::unlink(tmpLink.c_str());
    return sysError("rename", tmpLink, err);
  }

  std::string dir = parentOf(linkPath_);
  // The trailing dot keeps the link itself out of the scan: for "app.log" the prefix "app.log."
  // matches "app.log.202401010000" but not "app.log".
  std::string prefix = baseOf(linkPath_) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sysError("opendir", dir, errno);
  auto cutoff = now - maxAge_;
  std::vector<std::string> expired;
  while (dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry.substr(0, prefix.size()) != prefix) continue;
    if (endsWith(entry, "_lock") || endsWith(entry, "_symlink")) continue;
    std::string path = dir + "/" + std::string(entry);
    struct stat st {};
    // The entry may have vanished since readdir returned it.
    if (::stat(path.c_str(), &st) != 0) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Age is taken from the last modification, not from the stamp in the name; a file exactly
    // maxAge_ old is expired.
    if (mtime > cutoff) continue;
    expired.push_back(std::move(path));
  }
  ::closedir(d);
  if (expired.empty()) return std::nullopt;

  // Deleting may be slow on a busy disk; the writer must not wait for it.
  auto deletions = deletions_;
  {
    // Counted before the thread starts, so a WaitForDeletions call right after Write cannot miss
    // this batch.
    std::lock_guard lock(deletions->mu);
    ++deletions->pending;
  }
  try {
    std::thread([deletions, paths = std::move(expired)] {
      for (const auto& p : paths) std::remove(p.c_str());
      std::lock_guard lock(deletions->mu);
      --deletions->pending;
      deletions->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(deletions->mu);
    // No thread exists to lower the count, and WaitForDeletions would block forever if it stayed.
    // The files remain on disk for a later rotation to find.
    --deletions->pending;
    return std::string("start deletion: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace frame
