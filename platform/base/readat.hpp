// Reading a part of an open file at an offset, and its last bytes.
//
//   char head[16];
//   int err = 0;
//   const size_t n = base::ReadAt(fd.get(), head, sizeof head, 0, &err);
//   if (err != 0) return Fail(ErrnoError("read", path, err));
//   std::string tail = base::ReadTail(fd.get(), st.st_size, 64 << 10);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvl::base {

// Reads up to `n` bytes of `fd` at offset `off` into `into` (the file's
// own offset is left alone), going on after short and interrupted reads,
// and gives how many it read: fewer only where the file ends or a read
// failed. `err`, when given, is set to the errno of the failed read, else 0.
[[nodiscard]] size_t ReadAt(int fd, char* into, size_t n, int64_t off, int* err = nullptr);

// The last `n` bytes of the file open as `fd`, `size` bytes long (the
// whole file when it is shorter): as much of them as could be read when a
// read fails or the file shrank meanwhile.
[[nodiscard]] std::string ReadTail(int fd, int64_t size, size_t n);

}  // namespace qvl::base
