#include "time/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace board {
inline namespace timetravel {

namespace {

// The emulated parts of a machine, in one order for memory and files.
template <class Io>
void models(Io& io, Machine& m) {
    io("board", m.board);
    if (m.chip) io("chip", *m.chip);
    io("cpu", m.cpu);
    if (m.ticks) io("ticks", *m.ticks);
    if (m.counters) io("counters", *m.counters);
}

template <class Io>
void outputs(Io& io, Machine& m) {
    if (m.trace) io("trace", *m.trace);
    if (m.vcd) io("vcd", *m.vcd);
    if (m.console) io("console", *m.console);
    if (m.itm) io("itm", *m.itm);
}

std::uint64_t image_hash(const ElfImage& image) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    auto mix = [&](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    for (const Segment& seg : image.segments()) {
        for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(seg.address >> (8 * i)));
        for (const std::uint8_t b : seg.bytes) mix(b);
    }
    return h;
}

struct FileRegisters {
    CoreRegs r;
    template <class Io>
    void state(Io& io) {
        io("r", r.r), io("xpsr", r.xpsr), io("msp", r.msp), io("psp", r.psp), io("control", r.control);
        io("primask", r.primask), io("basepri", r.basepri), io("faultmask", r.faultmask);
        if ((r.control & ~3u) != 0) io.fail("control has bits beyond nPRIV and SPSEL");
        if ((r.primask | r.faultmask) > 1 || r.basepri > 0xFF) io.fail("a mask register is out of range");
    }
};

std::string hex64(std::uint64_t v) {
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

Position Machine::position() const {
    const std::uint64_t credit = cpu.uncounted_credit();
    return Position{cpu.instructions() - credit, cpu.counters().entries, board.timebase().cycles() - credit};
}

std::size_t Snapshot::bytes() const {
    std::size_t n =
        sizeof *this + models_.capacity() + outputs_.capacity() + sram_.capacity() + (context_ ? context_->bytes() : 0);
    if (own_flash_ && flash_) n += flash_->capacity();
    return n;
}

Snapshot take_snapshot(Machine& m, const Snapshot* previous) {
    Snapshot s;
    s.position = m.position();
    s.time_ns = m.board.now_ns();
    veskel::StateWriter models_out(s.models_);
    models(models_out, m);
    veskel::StateWriter outputs_out(s.outputs_);
    outputs(outputs_out, m);
    s.sram_ = m.cpu.sram();
    s.flash_generation_ = m.cpu.flash_generation();
    if (previous && previous->flash_ && previous->flash_generation_ == s.flash_generation_) {
        s.flash_ = previous->flash_;
    } else {
        s.flash_ = std::make_shared<const std::vector<std::uint8_t>>(m.cpu.flash_bytes());
        s.own_flash_ = true;
    }
    s.context_ = m.cpu.save_context();
    return s;
}

void restore_snapshot(Machine& m, const Snapshot& s) {
    veskel::StateReader models_in(s.models_.data(), s.models_.size(), "models");
    models(models_in, m);
    models_in.finish();
    veskel::StateReader outputs_in(s.outputs_.data(), s.outputs_.size(), "outputs");
    outputs(outputs_in, m);
    outputs_in.finish();
    std::memcpy(m.cpu.sram().data(), s.sram_.data(), s.sram_.size());
    if (m.cpu.flash_generation() != s.flash_generation_) {
        std::memcpy(m.cpu.flash_bytes().data(), s.flash_->data(), s.flash_->size());
        m.cpu.flash_restored(s.flash_generation_);
    }
    m.cpu.restore_context(*s.context_);
}

// ---- state files
//
//   veskel-fw-emu state
//   version 1
//   image <FNV-1a of the loadable segments, 16 hex digits>
//   section <name> <length>\n<length bytes>\n     (config, registers, sram, flash, models)
//   end
namespace {
constexpr const char* kMagic = "veskel-fw-emu state";

void put_section(std::string& out, const char* name, const std::vector<std::uint8_t>& bytes) {
    out += "section ";
    out += name;
    out += ' ';
    out += std::to_string(bytes.size());
    out += '\n';
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    out += '\n';
}

class FileParser {
public:
    FileParser(const std::string& path, std::string text) : path_(path), text_(std::move(text)) {}
    [[noreturn]] void refuse(const std::string& what) const {
        throw StateFileRefused("state file " + path_ + ": " + what);
    }
    std::string line(const char* expecting) {
        const std::size_t end = text_.find('\n', at_);
        if (end == std::string::npos) refuse(std::string("ends where ") + expecting + " should be");
        std::string l = text_.substr(at_, end - at_);
        at_ = end + 1;
        return l;
    }
    std::vector<std::uint8_t> section(const std::string& name) {
        const std::string header = line(("section " + name).c_str());
        std::istringstream in(header);
        std::string word, got;
        std::uint64_t length = 0;
        if (!(in >> word >> got) || word != "section")
            refuse("expected section " + name + ", found \"" + header.substr(0, 40) + "\"");
        if (got != name) refuse("expected section " + name + ", found section " + got);
        const std::string rest = header.substr(std::string("section ").size() + got.size());
        if (rest.size() < 2 || rest[0] != ' ' || rest.find_first_not_of("0123456789", 1) != std::string::npos ||
            rest.size() > 12)
            refuse("section " + name + ": the length is not a number");
        length = std::stoull(rest.substr(1));
        if (length > text_.size() - at_)
            refuse("section " + name + " is cut off (" + std::to_string(length) + " bytes announced, " +
                   std::to_string(text_.size() - at_) + " left)");
        std::vector<std::uint8_t> bytes(text_.begin() + static_cast<std::ptrdiff_t>(at_),
                                        text_.begin() + static_cast<std::ptrdiff_t>(at_ + length));
        at_ += length;
        if (at_ >= text_.size() || text_[at_] != '\n') refuse("section " + name + " does not end with a new line");
        ++at_;
        return bytes;
    }
    void finish() {
        if (line("end") != "end") refuse("the last line is not \"end\"");
        if (at_ != text_.size()) refuse(std::to_string(text_.size() - at_) + " bytes after \"end\"");
    }

private:
    std::string path_, text_;
    std::size_t at_ = 0;
};

template <class T>
void read_section(FileParser& file, const std::vector<std::uint8_t>& bytes, const char* name, T&& apply) {
    try {
        veskel::StateReader in(bytes.data(), bytes.size(), name);
        apply(in);
        in.finish();
    } catch (const veskel::StateError& e) {
        file.refuse(e.what());
    }
}
}  // namespace

void save_state_file(const std::string& path, Machine& m, const ElfImage& image, const StateConfig& config) {
    std::string out = std::string(kMagic) + "\nversion " + std::to_string(kStateFileVersion) + "\nimage " +
                      hex64(image_hash(image)) + "\n";
    std::vector<std::uint8_t> bytes;
    StateConfig c = config;
    veskel::StateWriter w(bytes);
    w("config", c);
    put_section(out, "config", bytes);
    bytes.clear();
    FileRegisters regs{m.cpu.registers()};
    w("registers", regs);
    put_section(out, "registers", bytes);
    put_section(out, "sram", m.cpu.sram());
    put_section(out, "flash", m.cpu.flash_bytes());
    bytes.clear();
    Machine board_only = m;
    board_only.trace = nullptr;
    board_only.vcd = nullptr;
    board_only.console = nullptr;
    board_only.itm = nullptr;
    models(w, board_only);
    put_section(out, "models", bytes);
    out += "end\n";

    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write state file " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot write state file " + path + ": " + std::strerror(err));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot write state file " + path + ": " + std::strerror(err));
    }
}

void load_state_file(const std::string& path, Machine& m, const ElfImage& image, const StateConfig& config) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw StateFileRefused("state file " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw StateFileRefused("state file " + path + ": not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kStateFileMaxBytes)
        throw StateFileRefused("state file " + path + ": " + std::to_string(st.st_size) +
                               " bytes, larger than any state file");
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw StateFileRefused("state file " + path + ": cannot be read");
    FileParser file(path, std::move(text));

    if (file.line("the first line") != kMagic) file.refuse("not a veskel-fw-emu state file (first line)");
    const std::string version = file.line("the version");
    if (version.rfind("version ", 0) != 0) file.refuse("the second line is not \"version N\"");
    if (version != "version " + std::to_string(kStateFileVersion))
        file.refuse(version + " is not known (this emulator reads version " + std::to_string(kStateFileVersion) + ")");
    const std::string wanted = "image " + hex64(image_hash(image));
    const std::string got = file.line("the image line");
    if (got.rfind("image ", 0) != 0) file.refuse("the third line is not \"image HASH\"");
    if (got != wanted)
        file.refuse("saved for another image (" + got.substr(6) + ", this one is " + wanted.substr(6) + ")");

    StateConfig saved;
    read_section(file, file.section("config"), "config", [&](veskel::StateReader& r) { r("config", saved); });
    auto differs = [&](bool a, bool b, const char* option, const char* with, const char* without) {
        if (a != b)
            file.refuse(std::string("saved ") + (a ? with : without) + ", this run is " + (b ? with : without) + " (" +
                        option + ")");
    };
    differs(saved.crystal, config.crystal, "--no-crystal", "with the crystal", "without the crystal");
    differs(saved.chip, config.chip, "--no-chip", "with the RTC module", "without the RTC module");
    differs(saved.strict, config.strict, "--strict", "strict", "not strict");
    differs(saved.i2c_stuck, config.i2c_stuck, "--i2c-stuck", "with SDA stuck", "without SDA stuck");
    differs(saved.i2c_dead, config.i2c_dead, "--i2c-dead", "with I2C1 dead", "with I2C1 working");
    if (saved.baud != config.baud)
        file.refuse("saved with the terminal at " + std::to_string(saved.baud) + " Bd, this run has " +
                    std::to_string(config.baud) + " Bd (--baud)");

    FileRegisters regs;
    read_section(file, file.section("registers"), "registers", [&](veskel::StateReader& r) { r("registers", regs); });
    const std::vector<std::uint8_t> sram = file.section("sram");
    if (sram.size() != m.cpu.sram().size())
        file.refuse("section sram is " + std::to_string(sram.size()) + " bytes, SRAM is " +
                    std::to_string(m.cpu.sram().size()));
    const std::vector<std::uint8_t> flash = file.section("flash");
    if (flash.size() != m.cpu.flash_bytes().size())
        file.refuse("section flash is " + std::to_string(flash.size()) + " bytes, flash is " +
                    std::to_string(m.cpu.flash_bytes().size()));
    Machine board_only = m;
    board_only.trace = nullptr;
    board_only.vcd = nullptr;
    board_only.console = nullptr;
    board_only.itm = nullptr;
    const std::vector<std::uint8_t> model_bytes = file.section("models");
    file.finish();
    // Only now, with the whole file read and checked, is anything changed.
    read_section(file, model_bytes, "models", [&](veskel::StateReader& r) { models(r, board_only); });
    std::memcpy(m.cpu.sram().data(), sram.data(), sram.size());
    if (flash != m.cpu.flash_bytes()) {
        m.cpu.write_memory(map::kFlashBase, flash.data(), flash.size());  // as a debugger would: caches go
    }
    m.cpu.set_registers(regs.r);
}

}  // namespace timetravel
}  // namespace board
