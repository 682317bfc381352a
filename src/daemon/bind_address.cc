#include "daemon/bind_address.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/os_error.h"

namespace ombrexa {

Status cleanupDeadSocket(const std::string& bindAddr) {
  if (isIpAddressAndPort(bindAddr)) return Status::Ok();
  struct stat st;
  // lstat: a dangling symbolic link left at the path blocks the bind as well.
  if (::lstat(bindAddr.c_str(), &st) != 0 && errno == ENOENT) return Status::Ok();
  if (std::remove(bindAddr.c_str()) != 0) {
    return Status::Error(pathError("remove", bindAddr, errno));
  }
  return Status::Ok();
}

}  // namespace ombrexa
