// Whole writes to a descriptor. Thread-compatible: concurrent writers to one descriptor may interleave.
#pragma once

#include <cstddef>

namespace plat {

// Writes all `size` bytes, going on after short writes and interrupted calls. false when write fails
// (errno tells why) or accepts nothing; part of the data may then have been written.
bool WriteAll(int fd, const void* data, size_t size);

}  // namespace plat
