// The notify sender: which NOTIFY_SOCKET names it takes, and that a manager
// which stops reading costs dropped states, never a blocked caller.
#include "core/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file_descriptor.h"

namespace {

// A datagram socket bound to `name` ('@' for the abstract namespace), as a
// service manager holds it. Not read unless the test reads it.
FileDescriptor BindReceiver(const std::string& name) {
  FileDescriptor receiver(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                            (name[0] == '@' ? 0 : 1));
  if (bind(receiver.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ADD_FAILURE() << "bind " << name << ": " << std::strerror(errno);
  }
  return receiver;
}

std::string Receive(int fd) {
  char text[256] = {};
  ssize_t got = recv(fd, text, sizeof text, MSG_DONTWAIT);
  return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

// A name of exactly `length` bytes: the prefix, then padding.
std::string NameOfLength(const std::string& prefix, std::size_t length) {
  return prefix + std::string(length - prefix.size(), 'n');
}

void SetupWith(const std::string& name) {
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  ServiceNotifySetup();
}

class ServiceNotifyTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mr-notify-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    tag_ = "mr-notify-test-" + std::to_string(getpid()) + "-";
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    ServiceNotifySetup();
    unlink((dir_ + "/stalled.sock").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string tag_;
};

TEST_F(ServiceNotifyTest, TakesTheNamesTheManagerCanGive) {
  struct Row {
    const char* what;
    std::string name;
    bool taken;
  };
  const std::size_t room = sizeof(sockaddr_un{}.sun_path);
  const Row rows[] = {
      {"a short path", dir_ + "/n.sock", true},
      {"a path that leaves room for its NUL", NameOfLength(dir_ + "/", room - 1), true},
      {"an abstract name filling the whole address", NameOfLength("@" + tag_, room), true},
      {"a path with no room for its NUL", NameOfLength(dir_ + "/", room), false},
      {"an abstract name longer than the address", NameOfLength("@" + tag_ + "x", room + 1), false},
      {"a relative path", "n.sock", false},
      {"the bare abstract mark", "@", false},
      {"an empty name", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FileDescriptor receiver;
    if (row.taken) receiver = BindReceiver(row.name);
    SetupWith(row.name);
    EXPECT_EQ(ServiceNotify("READY=1"), row.taken);
    if (!row.taken) continue;
    EXPECT_EQ(Receive(receiver.get()), "READY=1");
    if (row.name[0] == '/') unlink(row.name.c_str());
  }
}

// The manager's queue holds a handful of datagrams; past that the sender
// must drop and return, and send again once the manager reads.
TEST_F(ServiceNotifyTest, AManagerThatStopsReadingCostsDroppedStatesOnly) {
  const std::string name = dir_ + "/stalled.sock";
  FileDescriptor receiver = BindReceiver(name);
  SetupWith(name);
  int dropped = 0;
  for (int i = 0; i < 500; ++i) {
    if (!ServiceNotify("STATUS=message worker: busy")) ++dropped;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(Receive(receiver.get()), "STATUS=message worker: busy");
  EXPECT_TRUE(ServiceNotify("STATUS=after the read"));
}

}  // namespace
