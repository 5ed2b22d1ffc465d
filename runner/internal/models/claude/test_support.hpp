// What the tests of Claude Code's users share with the stand-in program
// (fake_claude.cpp): the FIFO handshake by which a test and the fake tell
// each other they got somewhere. Opening a FIFO waits for the other end, so
// neither side needs to look again and again.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace qvl::claude::testing {

// One byte through the FIFO at `path`: read when `read`, else written.
// False when the FIFO could not be opened or the byte did not pass.
inline bool FifoByte(const std::string& path, bool read) {
  const int fd = ::open(path.c_str(), read ? O_RDONLY : O_WRONLY);
  if (fd < 0) return false;
  char b = 'x';
  const bool ok = (read ? ::read(fd, &b, 1) : ::write(fd, &b, 1)) == 1;
  ::close(fd);
  return ok;
}

}  // namespace qvl::claude::testing
