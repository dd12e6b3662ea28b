#include "frame/log/rotating_file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

namespace frame {

constexpr mode_t DIR_MODE = 0755;
constexpr mode_t FILE_MODE = 0644;

struct RotatingFileWriter::Deletions {
  mutable std::mutex mu;
  mutable std::condition_variable done;
  int pending = 0;
};

// One of the log's files. Files sort oldest first by their period stamp,
// then by part; the period's file itself is the newest of its period.
struct RotatingFileWriter::LogFile {
  std::string path;
  std::string stamp;  // the 12 digits after the link name, or empty
  std::uint64_t part = 0;
  std::uint64_t size = 0;
  bool regular = false;
  std::chrono::system_clock::time_point mtime;

  bool operator<(const LogFile& o) const {
    if (stamp != o.stamp) return stamp < o.stamp;
    if (part != o.part) return part < o.part;
    return path < o.path;
  }
};

namespace {

std::string sysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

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

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::uint64_t PERIOD_FILE_PART = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t STAMP_DIGITS = 12;

// The part number of a name's tail after the stamp: none for the period's
// file itself (the newest of its period), ".N" for earlier parts.
std::uint64_t partOf(std::string_view tail) {
  if (tail.empty()) return PERIOD_FILE_PART;
  if (tail[0] != '.' || !allDigits(tail.substr(1)) || tail.size() > 19) return 0;
  return std::stoull(std::string(tail.substr(1)));
}

// Creates a file that must not exist yet, with the file mode applied explicitly.
int createExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
  if (fd >= 0) ::fchmod(fd, FILE_MODE);
  return fd;
}

}  // namespace

Error CreateDirectories(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), DIR_MODE) == 0) {
      ::chmod(prefix.c_str(), DIR_MODE);
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return sysError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
  return std::nullopt;
}

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options)
    : options_(std::move(options)), deletions_(std::make_shared<Deletions>()) {
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.errorSink) {
    options_.errorSink = [](std::string_view s) {
      while (!s.empty()) {
        ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
      }
    };
  }
  if (!options_.writeCall) options_.writeCall = [](int fd, const void* p, std::size_t n) { return ::write(fd, p, n); };
  partBytes_ = std::max<std::uint64_t>(1, options_.maxTotalBytes / 4);
  scanAbove_ = options_.maxTotalBytes;
}

RotatingFileWriter::~RotatingFileWriter() { closeCurrent(); }

std::string RotatingFileWriter::FileNameFor(std::chrono::system_clock::time_point t) const {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Periods are counted on the local wall clock from midnight.
  long sinceMidnight = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
  long period = static_cast<long>(options_.period.count());
  long start = period > 0 ? sinceMidnight - sinceMidnight % period : 0;
  tm.tm_hour = static_cast<int>(start / 3600);
  tm.tm_min = static_cast<int>(start / 60 % 60);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, ".%Y%m%d%H%M", &tm);
  return options_.linkPath + std::string(stamp, n);
}

Result<std::size_t> RotatingFileWriter::Write(std::string_view lines) {
  std::lock_guard lock(mu_);
  auto now = options_.clock();
  std::string name = FileNameFor(now);
  // A file (or directory) removed under the writer would swallow every entry
  // until the next period: now and then, check that the path still names the
  // open file, and start over as at the first entry when it does not.
  if (name == currentName_ && (now - lastCheck_ >= options_.recheckInterval || now < lastCheck_)) {
    lastCheck_ = now;
    if (currentIsGone()) closeCurrent();
  }
  if (name != currentName_) {
    if (auto err = openCurrent(name, now)) return Result<std::size_t>::Failure(*err, 0);
  }
  return append(lines, now);
}

void RotatingFileWriter::WaitForDeletions() const {
  std::unique_lock lock(deletions_->mu);
  deletions_->done.wait(lock, [&] { return deletions_->pending == 0; });
}

void RotatingFileWriter::closeCurrent() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  currentName_.clear();
  cutTo_.reset();
}

bool RotatingFileWriter::currentIsGone() const {
  struct stat st {};
  if (::stat(currentName_.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return st.st_dev != dev_ || st.st_ino != ino_;
}

Error RotatingFileWriter::openCurrent(const std::string& name, std::chrono::system_clock::time_point now) {
  if (auto err = CreateDirectories(parentOf(name))) return err;
  int fd = createExclusive(name);
  if (fd < 0 && errno == EEXIST) fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return sysError("open", name, errno);
  rotate(name, now);
  if (auto err = adopt(fd, name, now)) return err;
  if (options_.maxTotalBytes > 0 && totalBytes_ > scanAbove_) keepWithinBound();
  return std::nullopt;
}

// The period's file goes on under its own name (the link's target); what it
// held so far becomes its latest part.
Error RotatingFileWriter::startNextPart(std::chrono::system_clock::time_point now) {
  std::string name = currentName_;
  std::string part = name + "." + std::to_string(nextPart_);
  if (::rename(name.c_str(), part.c_str()) != 0) {
    int err = errno;
    if (err == ENOENT) {  // removed under the writer: start over as at the first entry
      closeCurrent();
      return openCurrent(name, now);
    }
    // Entries go on into this file; the older files still give way.
    options_.errorSink("failed to rotate: " + sysError("rename", name, err) + "\n");
    splitAt_ = fileBytes_ + partBytes_;
    return std::nullopt;
  }
  ++nextPart_;
  closeCurrent();
  int fd = createExclusive(name);
  if (fd < 0 && errno == EEXIST) fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return sysError("open", name, errno);  // the next entry starts over as at the first
  return adopt(fd, name, now);
}

Error RotatingFileWriter::adopt(int fd, const std::string& name, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("stat", name, err);
  }
  closeCurrent();
  fd_ = fd;
  currentName_ = name;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  fileBytes_ = static_cast<std::uint64_t>(st.st_size);
  splitAt_ = partBytes_;
  lastCheck_ = now;
  return std::nullopt;
}

Result<std::size_t> RotatingFileWriter::append(std::string_view lines, std::chrono::system_clock::time_point now) {
  using R = Result<std::size_t>;
  if (cutTo_) {
    if (::ftruncate(fd_, static_cast<off_t>(*cutTo_)) != 0)
      return R::Failure(sysError("truncate", currentName_, errno));
    fileBytes_ = *cutTo_;
    cutTo_.reset();
  }
  const bool bounded = options_.maxTotalBytes > 0;
  std::size_t done = 0;
  while (done < lines.size()) {
    std::string_view chunk = lines.substr(done);
    if (bounded) {
      // Whole lines that still fit in the current part; a line longer than a
      // part gets a part of its own.
      std::uint64_t room = fileBytes_ < splitAt_ ? splitAt_ - fileBytes_ : 0;
      if (chunk.size() > room) {
        std::size_t end = room == 0 ? std::string_view::npos : chunk.rfind('\n', room - 1);
        if (end == std::string_view::npos && fileBytes_ > 0) {
          if (auto err = startNextPart(now)) return R::Failure(*err, done);
          continue;
        }
        if (end == std::string_view::npos) end = chunk.find('\n');
        if (end != std::string_view::npos) chunk = chunk.substr(0, end + 1);
      }
    }
    std::size_t written = 0;
    int err = 0;
    while (written < chunk.size()) {
      ssize_t n = options_.writeCall(fd_, chunk.data() + written, chunk.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    if (err != 0) {
      // Take a cut line back out: the next entry must start a line of its own.
      std::size_t lineEnd = chunk.substr(0, written).rfind('\n');
      std::size_t kept = lineEnd == std::string_view::npos ? 0 : lineEnd + 1;
      if (kept < written && ::ftruncate(fd_, static_cast<off_t>(fileBytes_ + kept)) != 0) cutTo_ = fileBytes_ + kept;
      fileBytes_ += kept;
      totalBytes_ += kept;
      return R::Failure(sysError("write", currentName_, err), done + kept);
    }
    fileBytes_ += written;
    totalBytes_ += written;
    done += written;
    if (bounded && totalBytes_ > scanAbove_) keepWithinBound();
  }
  return R::Success(done);
}

// The lock file keeps a second process (or a stale run) from moving the link
// and deleting files at the same time; a leftover one skips the step.
void RotatingFileWriter::rotate(const std::string& name, std::chrono::system_clock::time_point now) {
  std::vector<LogFile> files;
  bool listed = false;
  std::string lockName = name + "_lock";
  int lockFd = createExclusive(lockName);
  if (lockFd < 0) {
    options_.errorSink("failed to rotate: " + sysError("create", lockName, errno) + "\n");
  } else {
    ::close(lockFd);
    Error err = linkAndCleanUp(name, now, files, listed);
    ::unlink(lockName.c_str());
    if (err) options_.errorSink("failed to rotate: " + *err + "\n");
  }
  // The size bound holds even when the link and clean-up step did not run.
  if (!listed) (void)listFiles(files);
  account(files, name);
}

Error RotatingFileWriter::listFiles(std::vector<LogFile>& files) const {
  std::string dir = parentOf(options_.linkPath);
  std::string prefix = baseOf(options_.linkPath) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sysError("opendir", dir, errno);
  while (dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry.substr(0, prefix.size()) != prefix) continue;
    if (endsWith(entry, "_lock") || endsWith(entry, "_symlink")) continue;
    LogFile f;
    f.path = dir + "/" + std::string(entry);
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0) continue;
    std::string_view tail = entry.substr(prefix.size());
    if (tail.size() >= STAMP_DIGITS && allDigits(tail.substr(0, STAMP_DIGITS))) {
      f.stamp = std::string(tail.substr(0, STAMP_DIGITS));
      f.part = partOf(tail.substr(STAMP_DIGITS));
    }
    f.regular = S_ISREG(st.st_mode);
    f.size = f.regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    f.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    files.push_back(std::move(f));
  }
  ::closedir(d);
  return std::nullopt;
}

// The running total starts from what the directory holds; parts of the
// period go on from the highest number found.
void RotatingFileWriter::account(const std::vector<LogFile>& files, const std::string& name) {
  std::string_view stamp = std::string_view(name).substr(options_.linkPath.size() + 1);
  totalBytes_ = 0;
  nextPart_ = 1;
  for (const auto& f : files) {
    totalBytes_ += f.size;
    if (f.stamp == stamp && f.part != PERIOD_FILE_PART && f.part >= nextPart_) nextPart_ = f.part + 1;
  }
  scanAbove_ = options_.maxTotalBytes;
}

// Removes the oldest files, never the one being written, until the total is
// within the bound again. Runs when the running total passes the bound, so
// the directory is read once per part, not per entry.
void RotatingFileWriter::keepWithinBound() {
  std::vector<LogFile> files;
  if (listFiles(files)) {
    scanAbove_ = totalBytes_ + partBytes_;
    return;
  }
  std::sort(files.begin(), files.end());
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  for (const auto& f : files) {
    if (total <= options_.maxTotalBytes) break;
    if (!f.regular || f.path == currentName_) continue;
    if (::unlink(f.path.c_str()) == 0 || errno == ENOENT) total -= f.size;
  }
  totalBytes_ = total;
  // Files that could not go are not read again for every entry.
  scanAbove_ = total <= options_.maxTotalBytes ? options_.maxTotalBytes : total + partBytes_;
}

Error RotatingFileWriter::linkAndCleanUp(const std::string& name, std::chrono::system_clock::time_point now,
                                         std::vector<LogFile>& kept, bool& listed) {
  // Build the link beside the target and rename it over the old one, so the
  // link always points at some file.
  std::string tmpLink = name + "_symlink";
  if (::symlink(name.c_str(), tmpLink.c_str()) != 0) return sysError("symlink", tmpLink, errno);
  if (::rename(tmpLink.c_str(), options_.linkPath.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpLink.c_str());
    return sysError("rename", tmpLink, err);
  }

  std::vector<LogFile> files;
  if (auto err = listFiles(files)) return err;
  listed = true;
  auto cutoff = now - options_.maxAge;
  std::vector<std::string> expired;
  for (auto& f : files) {
    if (f.mtime > cutoff)
      kept.push_back(std::move(f));
    else
      expired.push_back(std::move(f.path));
  }
  if (expired.empty()) return std::nullopt;

  // Deleting may be slow on a busy disk; the writer need not wait for it.
  // The count is taken back however the job ends, run or dropped unrun.
  struct Pending {
    std::shared_ptr<Deletions> deletions;
    explicit Pending(std::shared_ptr<Deletions> d) : deletions(std::move(d)) {
      std::lock_guard lock(deletions->mu);
      ++deletions->pending;
    }
    ~Pending() {
      std::lock_guard lock(deletions->mu);
      --deletions->pending;
      deletions->done.notify_all();
    }
  };
  auto job = [pending = std::make_shared<Pending>(deletions_), paths = std::move(expired)] {
    for (const auto& p : paths) std::remove(p.c_str());
  };
  if (!options_.runAside || options_.runAside(job)) job();
  return std::nullopt;
}

}  // namespace frame
