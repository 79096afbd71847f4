// veskel-fw-emu's command line: the input is argv, words separated by NUL.
// Whatever it is, the parse ends in a run, help, version or a refusal with a
// reason, and a run has what it needs.
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"veskel-fw-emu"};
    std::string word;
    for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    words.push_back(word);
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);

    board::Options o;
    const board::ParseResult r = board::parse_options(static_cast<int>(words.size()), argv.data(), o);
    using Action = board::ParseResult::Action;
    if (r.action == Action::Refuse && r.message.empty()) __builtin_trap();
    if (r.action == Action::Run) {
        // An image to run, or (--svd) only the board's SVD file to write.
        if ((o.image.empty() && o.svd_file.empty()) || o.stop_ns < 0 || o.slice_ns < 0 ||
            (o.slice_ns > 0 && o.slice_ns < 1000))
            __builtin_trap();
        if (o.stop_ns != board::kNever && o.stop_ns % board::kNsPerMs != 0) __builtin_trap();
        if (!o.chip && !o.chip_file.empty()) __builtin_trap();
    }
    return 0;
}
