#pragma once
// The policy socket's path: every directory from its parent up to "/" held open, root-owned and
// writable by nobody else, and the socket file's facts as found at start.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keeper/keeper_error.h"

namespace vorlune::keeper {

struct SocketFileFacts {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;  // type and permission bits (masked with 0xCFFF)
  std::int64_t mtime_seconds = 0, mtime_nanoseconds = 0;
  std::int64_t ctime_seconds = 0, ctime_nanoseconds = 0;
  std::uint64_t size = 0;
  friend bool operator==(const SocketFileFacts&, const SocketFileFacts&) = default;
};

class RootSocketPath {
 public:
  struct Captured;
  static Captured capture(std::string path);
  Validation revalidate() const;

  RootSocketPath(RootSocketPath&& other) noexcept;
  RootSocketPath& operator=(RootSocketPath&&) = delete;
  RootSocketPath(const RootSocketPath&) = delete;
  ~RootSocketPath();

 private:
  RootSocketPath() = default;
  struct Ancestor {
    std::string path;
    int fd = -1;
  };
  std::string path_;
  std::vector<Ancestor> ancestors_;  // the parent first, "/" last
  SocketFileFacts facts_;
};

struct RootSocketPath::Captured {
  std::optional<RootSocketPath> socket_path;
  Validation code = kUnchanged;
};

}  // namespace vorlune::keeper
