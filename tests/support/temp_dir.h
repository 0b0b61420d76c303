// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#pragma once

#include <filesystem>

namespace tolvaren::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::filesystem::path const& child) const { return m_path / child; }

private:
    std::filesystem::path m_path;
};

// Reads a whole file as bytes; an empty text when it cannot be read.
std::string read_file(std::filesystem::path const&);

} // namespace tolvaren::testing
