// Scratch folders and whole-file reads and writes for tests.
#pragma once

#include <string>

namespace testsupport {

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "veskel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's contents; throws when it cannot be written.
void write_file(const std::string& path, const std::string& text);

// A chip state file's text with its checksum line: `body` (every line up to the
// checksum) followed by "checksum <FNV-1a of body>", worked out here as the format
// defines it, independently of the model's own code.
std::string seal_chip_state(const std::string& body);

}  // namespace testsupport
