// --itm's file: ITM stimulus port 0, byte for byte (SWO viewers show it as text).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace board {
inline namespace app {

class ItmFile {
public:
    ItmFile() = default;  // no file until open()
    ItmFile(const ItmFile&) = delete;
    ItmFile& operator=(const ItmFile&) = delete;
    ~ItmFile();

    // Throws where the file cannot be made.
    void open(const std::string& path);
    // The first failed write is kept, and nothing is written after it.
    void put(std::uint8_t byte);
    // The close's failure is kept too (buffered bytes are written there).
    void close();
    // Whether a write failed: looked at between every two runs.
    bool failed() const { return error_ != 0; }
    // What failed, for the stop's message.
    std::string error() const;

private:
    std::string path_;
    std::FILE* f_ = nullptr;
    int error_ = 0;
};

}  // namespace app
}  // namespace board
