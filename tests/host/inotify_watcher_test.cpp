#include "host/inotify_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/host_test_support.h"
#include "support/temp_dir.h"

namespace host {
namespace {

using testsupport::TempDir;

constexpr std::uint8_t bits(std::initializer_list<ChangeKind> kinds) {
  std::uint8_t out = 0;
  for (auto k : kinds) out |= static_cast<std::uint8_t>(k);
  return out;
}

void Append(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A watched file and, in the same watcher, a sentinel whose change marks the
// end of what an action produced (the kernel's queue keeps the order).
class InotifyWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(file_) << "a\n";
    std::ofstream(sentinel_) << "s\n";
    auto created = InotifyWatcher::Create(ioc_.get_executor());
    ASSERT_TRUE(created.Ok()) << *created.error;
    watcher_ = std::move(created.value);
    ASSERT_EQ(watcher_->Add(file_), std::nullopt);
    ASSERT_EQ(watcher_->Add(sentinel_), std::nullopt);
  }

  // Starts a wait for the next item; Take() runs it to its end.
  void Begin() {
    item_.reset();
    boost::asio::co_spawn(ioc_, watcher_->Next(), [this](std::exception_ptr e, WatchItem item) {
      if (e) ADD_FAILURE() << "Next() threw";
      item_ = std::move(item);
    });
  }
  WatchItem Take() {
    ioc_.restart();
    ioc_.run();
    return item_ ? std::move(*item_) : WatchItem{WatchError{"no item"}};
  }
  WatchItem Next() {
    Begin();
    return Take();
  }

  // The events up to the sentinel's chmod, which is not included.
  std::vector<FileEvent> Drain() {
    ::chmod(sentinel_.c_str(), 0600 | (++flip_ % 2 ? 0040 : 0));
    std::vector<FileEvent> out;
    for (;;) {
      WatchItem item = Next();
      if (auto* error = std::get_if<WatchError>(&item)) ADD_FAILURE() << error->text;
      if (!std::holds_alternative<FileEvent>(item)) return out;
      auto& ev = std::get<FileEvent>(item);
      if (ev.path == sentinel_) return out;
      out.push_back(std::move(ev));
    }
  }

  boost::asio::io_context ioc_;
  std::optional<WatchItem> item_;
  TempDir dir_;
  std::string file_ = dir_ / "sysbase.conf";
  std::string sentinel_ = dir_ / "sentinel";
  std::unique_ptr<InotifyWatcher> watcher_;
  int flip_ = 0;
};

TEST_F(InotifyWatcherTest, WriteInPlaceAndChmodEachGiveTheirKind) {
  Append(file_, "b\n");
  auto events = Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, file_);
  EXPECT_EQ(events[0].kinds, bits({ChangeKind::Write}));

  ::chmod(file_.c_str(), 0600);
  events = Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kinds, bits({ChangeKind::Chmod}));
  EXPECT_TRUE(events[0].Has(ChangeKind::Chmod));
  EXPECT_FALSE(events[0].Has(ChangeKind::Write));
}

TEST_F(InotifyWatcherTest, DeleteGivesOnlyRemoveAndEndsTheWatch) {
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  auto events = Drain();
  // The link-count change arrives as IN_ATTRIB too, but the path is gone.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, file_);
  EXPECT_EQ(events[0].kinds, bits({ChangeKind::Remove}));

  // A new file at the path is not watched until it is added again.
  std::ofstream(file_) << "new\n";
  Append(file_, "more\n");
  EXPECT_TRUE(Drain().empty());
  ASSERT_EQ(watcher_->Add(file_), std::nullopt);
  Append(file_, "again\n");
  events = Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kinds, bits({ChangeKind::Write}));
}

TEST_F(InotifyWatcherTest, ReplaceByRenameGivesRemoveAndReAddFollowsTheNewFile) {
  const std::string tmp = dir_ / "sysbase.conf.tmp";
  std::ofstream(tmp) << "replaced\n";
  ASSERT_EQ(std::rename(tmp.c_str(), file_.c_str()), 0);
  auto events = Drain();
  // The old file lost its last link (IN_ATTRIB, kept: a file stands at the
  // path) and was then deleted.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kinds, bits({ChangeKind::Remove}));
  for (const auto& ev : events) {
    EXPECT_EQ(ev.path, file_);
    EXPECT_FALSE(ev.Has(ChangeKind::Write));
  }

  Append(file_, "unseen\n");
  EXPECT_TRUE(Drain().empty());
  ASSERT_EQ(watcher_->Add(file_), std::nullopt);
  Append(file_, "seen\n");
  events = Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kinds, bits({ChangeKind::Write}));
}

TEST_F(InotifyWatcherTest, MoveAwayGivesRenameEvenThoughThePathIsGone) {
  ASSERT_EQ(std::rename(file_.c_str(), (dir_ / "moved").c_str()), 0);
  auto events = Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, file_);
  EXPECT_EQ(events[0].kinds, bits({ChangeKind::Rename}));

  // The watch stays on the moved file, but its events name a path that is
  // gone, so only remove and rename would pass.
  Append(dir_ / "moved", "x\n");
  EXPECT_TRUE(Drain().empty());
}

TEST_F(InotifyWatcherTest, AddingAMissingPathFails) {
  auto error = watcher_->Add(dir_ / "missing");
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find(dir_ / "missing"), std::string::npos) << *error;
}

TEST_F(InotifyWatcherTest, QueueOverflowIsAnError) {
  long limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // Alternating kinds, so that the kernel cannot merge neighbours.
  const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  for (long i = 0; i < limit; ++i) {
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::fchmod(fd, i % 2 ? 0600 : 0640);
  }
  ::close(fd);
  for (long i = 0;; ++i) {
    ASSERT_LT(i, 2 * limit + 2) << "no overflow reported";
    WatchItem item = Next();
    ASSERT_FALSE(std::holds_alternative<WatcherClosed>(item));
    if (auto* error = std::get_if<WatchError>(&item)) {
      EXPECT_EQ(error->text, "inotify queue overflow");
      break;
    }
  }
}

TEST_F(InotifyWatcherTest, CloseWakesABlockedReaderAndEndsTheWatcher) {
  Begin();
  ioc_.poll();  // the reader now waits for the kernel
  ASSERT_FALSE(item_.has_value());
  watcher_->Close();
  EXPECT_TRUE(std::holds_alternative<WatcherClosed>(Take()));
  EXPECT_TRUE(std::holds_alternative<WatcherClosed>(Next()));
  EXPECT_TRUE(watcher_->Add(file_).has_value());
}

}  // namespace
}  // namespace host
