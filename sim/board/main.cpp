// veskel-fw-emu: runs veskel-fw.elf on an emulated STM32F103RB board.
#include "emulator.hpp"

int main(int argc, char** argv) {
    board::Options options;
    if (!board::parse_options(argc, argv, options)) return 2;
    return board::run_emulator(options);
}
