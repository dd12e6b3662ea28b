#pragma once
// Appends log lines to one file per period (a local day by default), keeps a
// symbolic link to the current file and deletes files older than the age limit
// whenever a new period's file is opened. Optionally keeps the log files
// together within a size bound, dropping the oldest entries first.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/core/result.h"

namespace frame {

// Creates path and its missing parents; each directory made here gets mode
// 0755 whatever the umask.
Error CreateDirectories(const std::string& path);

struct RotatingFileOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using ErrorSink = std::function<void(std::string_view)>;
  using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;
  // Hands a job to another thread, or says why it cannot.
  using RunAside = std::function<Error(std::function<void()> job)>;

  static constexpr std::chrono::seconds DEFAULT_MAX_AGE{7 * 24 * 3600};
  static constexpr std::chrono::seconds DEFAULT_PERIOD{24 * 3600};

  // The link's full path; files are named linkPath + ".%Y%m%d%H%M".
  std::string linkPath;
  std::chrono::seconds maxAge = DEFAULT_MAX_AGE;
  std::chrono::seconds period = DEFAULT_PERIOD;
  // Bound on the bytes of all log files together; 0 means none. The current
  // file is cut into parts of a quarter of it, so that the oldest entries can
  // go while the newest stay.
  std::uint64_t maxTotalBytes = 0;
  // How often the path is compared with the open file, so that a file or
  // directory removed under the writer is made again.
  std::chrono::seconds recheckInterval{1};
  // Empty: the system clock.
  Clock clock;
  // Where rotation problems go; empty: standard error.
  ErrorSink errorSink;
  // The write(2) call; tests stand in a failing disk. Empty: ::write.
  WriteCall writeCall;
  // Where expired files are deleted, which may be slow on a busy disk (the
  // process: the worker pool). Empty, or a job refused: on the spot.
  RunAside runAside;
};

class RotatingFileWriter {
 public:
  using Clock = RotatingFileOptions::Clock;
  using ErrorSink = RotatingFileOptions::ErrorSink;

  static constexpr std::chrono::seconds DEFAULT_MAX_AGE = RotatingFileOptions::DEFAULT_MAX_AGE;
  static constexpr std::chrono::seconds DEFAULT_PERIOD = RotatingFileOptions::DEFAULT_PERIOD;

  // Nothing is opened until the first Write.
  explicit RotatingFileWriter(RotatingFileOptions options);
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends lines (each ending in a line end) to the current period's file,
  // switching files first when the period has changed or the file was
  // removed. The value is how many leading bytes of lines are in the file:
  // all of them, or on an error the whole lines written before it; a line
  // cut by a failed write is taken back out, so the file always ends with a
  // whole line. Rotation problems go to the error sink.
  Result<std::size_t> Write(std::string_view lines);

  // The file name for the period that contains t.
  std::string FileNameFor(std::chrono::system_clock::time_point t) const;

  // Blocks until every deletion started so far has finished. The writer never
  // waits for deletions itself; this is for callers that must observe them.
  void WaitForDeletions() const;

 private:
  struct Deletions;
  struct LogFile;

  Error openCurrent(const std::string& name, std::chrono::system_clock::time_point now);
  bool currentIsGone() const;
  Error startNextPart(std::chrono::system_clock::time_point now);
  Error adopt(int fd, const std::string& name, std::chrono::system_clock::time_point now);
  Result<std::size_t> append(std::string_view lines, std::chrono::system_clock::time_point now);
  void rotate(const std::string& name, std::chrono::system_clock::time_point now);
  Error linkAndCleanUp(const std::string& name, std::chrono::system_clock::time_point now, std::vector<LogFile>& kept,
                       bool& listed);
  Error listFiles(std::vector<LogFile>& files) const;
  void account(const std::vector<LogFile>& files, const std::string& name);
  void keepWithinBound();
  void closeCurrent();

  RotatingFileOptions options_;
  std::uint64_t partBytes_ = 0;  // the current file's size at which a new part starts
  std::mutex mu_;
  std::string currentName_;
  int fd_ = -1;
  dev_t dev_ = 0;  // identity of the open file, to notice when its path names another
  ino_t ino_ = 0;
  std::uint64_t fileBytes_ = 0;  // size of the open file
  std::uint64_t splitAt_ = 0;    // its size at which the next part starts
  // Where the open file must be cut back to before the next write, when
  // taking a cut line back out failed.
  std::optional<std::uint64_t> cutTo_;
  std::uint64_t totalBytes_ = 0;  // all log files, as of the last scan plus what was written since
  std::uint64_t scanAbove_ = 0;   // total beyond which the directory is scanned and trimmed
  unsigned nextPart_ = 1;
  std::chrono::system_clock::time_point lastCheck_{};
  std::shared_ptr<Deletions> deletions_;
};

}  // namespace frame
