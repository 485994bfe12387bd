/*
 * Gives a test a uniquely named directory under the system's temporary path and deletes the whole
 * tree when the object is destroyed.
 */
#pragma once

#include <filesystem>
#include <string>

#include <unistd.h>

namespace orbel::testing {

// A fresh directory, removed with everything in it when it goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orbel-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // A failed removal is reported in ec instead of being thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace orbel::testing
