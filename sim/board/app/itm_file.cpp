#include "app/itm_file.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace board {
inline namespace app {

ItmFile::~ItmFile() {
    if (f_) std::fclose(f_);
}

void ItmFile::open(const std::string& path) {
    path_ = path;
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) throw std::runtime_error("cannot write ITM file " + path + ": " + std::strerror(errno));
}

void ItmFile::put(std::uint8_t byte) {
    if (!error_ && std::fputc(byte, f_) == EOF) error_ = errno;
}

void ItmFile::close() {
    if (f_ && std::fclose(f_) != 0 && error_ == 0) error_ = errno;
    f_ = nullptr;
}

std::string ItmFile::error() const {
    if (!failed()) return {};
    return "cannot write ITM file " + path_ + ": " + std::strerror(error_);
}

}  // namespace app
}  // namespace board
