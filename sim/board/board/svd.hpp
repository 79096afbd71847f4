// The board as the emulator models it, as a CMSIS-SVD file for IDE peripheral
// views and GDB SVD plugins: every block on the peripheral buses, its registers
// from the rule tables (offset, reset value, access) and their fields.
#pragma once

#include <string>

#include "board/board.hpp"

namespace board {
inline namespace wiring {

std::string svd_document(const Board& board);

}  // namespace wiring
}  // namespace board
