// A scratch folder named after the running test, removed again when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace nelvar::testing {

class ScratchDir {
  public:
    // made: the folder exists from the start; otherwise the program under test makes it.
    explicit ScratchDir(bool made = true)
        : path_(std::filesystem::temp_directory_path() /
                ("nelvar-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::remove_all(path_);
        if (made) std::filesystem::create_directories(path_);
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // The bytes of a file in the folder; empty when it cannot be read.
    std::string read(const std::string& name) const {
        std::ifstream f(path_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // The permission bits of a file in the folder.
    unsigned mode(const std::string& name) const {
        struct stat st {};
        ::stat((path_ / name).c_str(), &st);
        return st.st_mode & 0777;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace nelvar::testing
