#pragma once
// Appends log lines to one file per period (a local day by default), keeps a
// symbolic link to the current file and deletes files older than the age limit
// whenever a new period's file is opened.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "frame/result.h"

namespace frame {

// Creates path and its missing parents; each directory made here gets mode
// 0755 whatever the umask.
Error CreateDirectories(const std::string& path);

class RotatingFileWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using ErrorSink = std::function<void(std::string_view)>;

  static constexpr std::chrono::seconds DEFAULT_MAX_AGE{7 * 24 * 3600};
  static constexpr std::chrono::seconds DEFAULT_PERIOD{24 * 3600};

  // linkPath is the link's full path; files are named linkPath + ".%Y%m%d%H%M".
  // Nothing is opened until the first Write. An empty clock means the system
  // clock; an empty errorSink means standard error.
  explicit RotatingFileWriter(std::string linkPath, std::chrono::seconds maxAge = DEFAULT_MAX_AGE,
                              std::chrono::seconds period = DEFAULT_PERIOD, Clock clock = {}, ErrorSink errorSink = {});
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends line to the current period's file, switching files first when the
  // period has changed. Rotation problems go to the error sink; an error is
  // returned only when the line could not be written.
  Error Write(std::string_view line);

  // The file name for the period that contains t.
  std::string FileNameFor(std::chrono::system_clock::time_point t) const;

  // Blocks until every deletion started so far has finished. The writer never
  // waits for deletions itself; this is for callers that must observe them.
  void WaitForDeletions() const;

 private:
  struct Deletions;

  Error openFile(const std::string& name, int& fd);
  void rotate(const std::string& name, std::chrono::system_clock::time_point now);
  Error linkAndCleanUp(const std::string& name, std::chrono::system_clock::time_point now);

  std::string linkPath_;
  std::chrono::seconds maxAge_;
  std::chrono::seconds period_;
  Clock clock_;
  ErrorSink errorSink_;
  std::mutex mu_;
  std::string currentName_;
  int fd_ = -1;
  std::shared_ptr<Deletions> deletions_;
};

}  // namespace frame
