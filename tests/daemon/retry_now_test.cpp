// Finding the running daemon by its lock: only a file whose lock is held
// names a process, and only a well-formed one.
#include "daemon/retry_now.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace {

class DaemonLock : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mr-lock-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    unlink(Path().c_str());
    rmdir(folder_.c_str());
  }
  std::string Path() const { return folder_ + "/" + kDaemonLockName; }
  // Writes the lock file as a daemon would, holding the lock when asked.
  void Write(const std::string& content, bool held) {
    fd_ = open(Path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    if (held) {
      ASSERT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
  }
  pid_t Found(std::string* why = nullptr) {
    char text[512] = {};
    const pid_t pid = RunningDaemonPid(folder_.c_str(), text, sizeof text);
    if (why != nullptr) *why = text;
    return pid;
  }

  std::string folder_;
  int fd_ = -1;
};

TEST_F(DaemonLock, AHeldLockNamesItsProcess) {
  Write(std::to_string(getpid()) + "\n", true);
  EXPECT_EQ(Found(), getpid());
}

TEST_F(DaemonLock, AStaleFileNamesNobody) {
  Write(std::to_string(getpid()) + "\n", false);
  std::string why;
  EXPECT_EQ(Found(&why), 0);
  EXPECT_EQ(why, "no daemon holds " + Path() + " (a stale file)");
  // The look left no lock behind: a daemon starting now still gets its own.
  const int again = open(Path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_EQ(flock(again, LOCK_EX | LOCK_NB), 0);
  close(again);
}

TEST_F(DaemonLock, NoFileNamesNobody) {
  std::string why;
  EXPECT_EQ(Found(&why), 0);
  EXPECT_EQ(why, Path() + ": No such file or directory");
}

TEST_F(DaemonLock, OnlyADecimalNumberAndANewlineNameAProcess) {
  for (const char* content :
       {"", "\n", "12", "12\n\n", " 12\n", "12x\n", "-12\n", "0x1f\n", "1\n", "99999999999\n"}) {
    Write(content, true);
    std::string why;
    EXPECT_EQ(Found(&why), 0) << content;
    EXPECT_EQ(why, Path() + " names no process id") << content;
    close(fd_);
    fd_ = -1;
  }
}

}  // namespace
