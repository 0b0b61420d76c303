/*
 * Creates a uniquely named folder under the system temporary folder, removes it recursively on
 * destruction, and reads whole files as bytes.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tolvaren::testing {

TempDir::TempDir()
{
    // mkdtemp replaces the trailing XXXXXX in this buffer in place, so `pattern` then holds the
    // created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvaren-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Owner rights on the folder are restored first so that remove_all can enter it even if a test
    // took them away. Errors from both calls are ignored.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace tolvaren::testing
