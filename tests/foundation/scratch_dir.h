// A temporary directory that removes itself and everything in it.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/basic_types.h"

class scratch_dir {
public:
    scratch_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "etvn-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place and creates the directory; on failure it
        // returns null and path_ stays empty.
        char* made = mkdtemp(pattern.data());
        if (made != nullptr) path_ = made;
    }
    ~scratch_dir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time, while the other object still uses it.
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    std::string write(const std::string& name, const std::vector<u8>& bytes) const {
        std::string where = file(name);
        std::ofstream out(where, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The stream closes as the function returns, so the caller finds the bytes on disk.
        return where;
    }
    std::vector<u8> read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};
