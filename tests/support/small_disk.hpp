#pragma once

// A small file system of the test's own, to fill: a size-capped tmpfs mounted on a folder the
// test names, unmounted when it goes. Mounting needs the right to mount; where the test lacks
// it, `mounted()` is false and `why()` says why, for the skip message.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace kesto::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs of `size` (as mount's size option reads it: "8m") on `at`, made when missing.
  SmallDisk(std::filesystem::path at, const std::string& size) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + size;
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("cannot mount a tmpfs to fill (") + std::strerror(errno) +
             "); a full disk needs the right to mount";
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Writes the file "ballast" until the disk refuses another byte, then gives back `spare`
  // bytes of it, so that the next writer runs out after about that much. False when no file
  // could be written.
  bool fill(std::size_t spare = 0) {
    const std::filesystem::path ballast = at_ / "ballast";
    std::FILE* file = std::fopen(ballast.c_str(), "wb");
    if (file == nullptr) return false;
    const std::string block(1 << 16, 'x');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    std::fclose(file);
    std::error_code ec;
    const auto size = std::filesystem::file_size(ballast, ec);
    if (ec) return false;
    if (spare > 0) std::filesystem::resize_file(ballast, size > spare ? size - spare : 0, ec);
    return !ec;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace kesto::testing
