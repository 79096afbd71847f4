// The chip on its battery between program runs: a small text file with every
// register, the divider and timer phases and a wall-clock reference.
//
//   pcf8563-state 1
//   registers 08 00 80 00 00 01 00 01 00 80 80 80 80 80 03 00
//   timer-count 0
//   timer-phase 0
//   divider 0
//   pending-tick 0
//   int-pulse-left 0
//   pointer 0
//   subcycle 0
//   realtime-ns 1766371200000000000
//   checksum 5f0e12ab
//
// registers: the implemented bits of 00h..0Fh in hex (0Fh holds the timer's
// reload value n); timer-count: the live countdown that 0Fh reads;
// timer-phase: 32.768 kHz cycles into the current timer source period;
// divider: cycles since the last 1 Hz tick (0..32767); pending-tick: a tick
// held by a transfer, applied when the file is loaded; int-pulse-left:
// cycles of the timer's INT pulse still to run; subcycle: how far into the
// current 32.768 kHz cycle the save happened, in 1/32768 ns (0..999999999);
// realtime-ns: CLOCK_REALTIME at the save; checksum: FNV-1a (32 bit, hex)
// over every byte before the checksum line. A file never holds a transfer in
// progress: a loaded chip sits on an idle bus.
//
// The loader is strict: one blank between key and value and between register
// bytes, decimal numbers without sign or leading zeros, no register bits the
// chip does not have, and no state the chip cannot be in. Every refusal names
// the line.
#include "state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <sstream>

#include "registers.hpp"
#include "wide_int.hpp"

namespace pcf8563sim {

namespace {

constexpr const char* kMagic = "pcf8563-state";
constexpr int kVersion = 1;
constexpr std::size_t kMaxFileSize = 4096;
const std::string kKeys[] = {"registers",      "timer-count", "timer-phase", "divider",    "pending-tick",
                             "int-pulse-left", "pointer",     "subcycle",    "realtime-ns"};
constexpr std::int64_t kNsPerSecondBig = 1'000'000'000;
constexpr int kMaxSymlinks = 40;  // as the kernel's own limit

std::uint32_t fnv1a(const std::string& text) {
    std::uint32_t h = 0x811C9DC5u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x01000193u;
    }
    return h;
}

std::int64_t wall_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecondBig + ts.tv_nsec;
}

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw StateFileError("chip state file '" + path + "': " + what);
}

std::string cause(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// One entry of the file and the line it stands on.
struct Entry {
    int line = 0;
    std::string text;   // the whole line
    std::string value;  // after the blank
};
using Entries = std::map<std::string, Entry>;

[[noreturn]] void fail_at(const std::string& path, const Entry& e, const std::string& what) {
    fail(path, "line " + std::to_string(e.line) + " '" + e.text + "': " + what);
}

const Entry& entry(const std::string& path, const Entries& entries, const std::string& key) {
    const auto it = entries.find(key);
    if (it == entries.end()) fail(path, "missing '" + key + "'");
    return it->second;
}

// A decimal number as the saver writes it: digits only, no sign, no blank,
// no leading zero; then in [lo, hi].
std::int64_t parse_int(const std::string& path, const Entries& entries, const std::string& key, std::int64_t lo,
                       std::int64_t hi) {
    const Entry& e = entry(path, entries, key);
    const std::string& text = e.value;
    const bool digits = !text.empty() && text.size() <= 19 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || (text.size() > 1 && text[0] == '0')) fail_at(path, e, "'" + key + "' is not a number");
    const long long value = std::stoll(text);
    if (value < lo || value > hi)
        fail_at(path, e, "'" + key + "' out of range (" + std::to_string(lo) + ".." + std::to_string(hi) + ")");
    return value;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Sixteen hex bytes, one blank between them, none with a bit the chip lacks.
std::array<std::uint8_t, kRegisterCount> parse_registers(const std::string& path, const Entry& e) {
    std::array<std::uint8_t, kRegisterCount> regs{};
    const std::string& v = e.value;
    std::size_t at = 0;
    for (int r = 0; r < kRegisterCount; ++r) {
        if (at >= v.size()) fail_at(path, e, "only " + std::to_string(r) + " of 16 registers");
        if (r > 0) {
            if (v[at] != ' ') fail_at(path, e, "register bytes are separated by one blank");
            ++at;
        }
        const int hi = at < v.size() ? hex_digit(v[at]) : -1;
        const int lo = at + 1 < v.size() ? hex_digit(v[at + 1]) : -1;
        if (hi < 0 || lo < 0) {
            // Formatted, not concatenated: GCC 12 at -O3 on 32-bit ARM warns on the
            // inlined string insert (-Wrestrict false positive).
            char what[48];
            std::snprintf(what, sizeof what, "register %d is not a hex byte", r);
            fail_at(path, e, what);
        }
        regs[r] = static_cast<std::uint8_t>(hi << 4 | lo);
        at += 2;
        if (regs[r] & ~reg::kImplemented[r]) {
            char what[96];
            std::snprintf(what, sizeof what, "register %02Xh has bits the chip does not have: %02x (it keeps %02x)", r,
                          regs[r], regs[r] & reg::kImplemented[r]);
            fail_at(path, e, what);
        }
    }
    if (at != v.size())
        fail_at(path, e,
                at + 2 < v.size() && v[at] == ' ' && hex_digit(v[at + 1]) >= 0 ? "more than 16 registers"
                                                                               : "something after register 15");
    return regs;
}

// Reads a whole state file from an open descriptor.
std::string read_all(const std::string& path, int fd) {
    std::string text(kMaxFileSize + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path, cause("cannot read", errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (text.size() > kMaxFileSize) fail(path, "too large to be a chip state file");
    return text;
}

// Opens a file that must be a regular one; never blocks on a FIFO.
int open_regular(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EISDIR) return -2;
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -2;
    }
    return fd;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string dir_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names once every symlink on its last component is followed;
// a dangling link gives the path it points to.
std::string resolve_links(const std::string& path) {
    std::string p = path;
    for (int hop = 0; hop < kMaxSymlinks; ++hop) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) return p;
            fail(path, cause("cannot look at '" + p + "'", errno));
        }
        if (!S_ISLNK(st.st_mode)) return p;
        char link[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
        if (n < 0) fail(path, cause("cannot read the link '" + p + "'", errno));
        link[n] = '\0';
        p = link[0] == '/' ? std::string(link) : dir_of(p) + "/" + link;
    }
    fail(path, "too many levels of symbolic links");
}

// A short name of its own in the target's directory, the same for every run
// on the same file, so a run removes what a crashed one left.
std::string temp_name(const std::string& target) {
    const std::string base = target.substr(target.rfind('/') + 1);
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : base) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    char name[32];
    std::snprintf(name, sizeof name, ".chip-%016llx.tmp", static_cast<unsigned long long>(h));
    return dir_of(target) + "/" + name;
}

void fsync_dir(const std::string& path, const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(path, cause("cannot open its directory '" + dir + "'", errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL) fail(path, cause("cannot sync its directory", err));
}

// Writes `text` into a new file in `dir`, synced and unnamed if the file
// system allows (else under `temp`). Returns the descriptor; `named` tells
// whether `temp` now names it.
int write_new_file(const std::string& path, const std::string& dir, const std::string& temp, const std::string& text,
                   bool& named) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    named = fd < 0;
    if (named) {
        ::unlink(temp.c_str());
        fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) fail(path, cause("cannot create '" + temp + "'", errno));
    }
    if (!write_all(fd, text) || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        if (named) ::unlink(temp.c_str());
        fail(path, cause("cannot write", err));
    }
    return fd;
}

// Gives an unnamed file the name `to`; fails with EEXIST if it is taken.
int link_unnamed(int fd, const std::string& to) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
}

// Puts the new file in place of `target`: renamed over it, or (create) linked
// to a name nobody took meanwhile. Throws; returns false only when create
// found the name taken.
bool install(const std::string& path, int fd, bool named, const std::string& temp, const std::string& target,
             bool create) {
    if (!named) {
        if (create) {
            if (link_unnamed(fd, target) == 0) return true;
            if (errno == EEXIST) return false;
            fail(path, cause("cannot create the file", errno));
        }
        ::unlink(temp.c_str());
        if (link_unnamed(fd, temp) != 0) fail(path, cause("cannot name the new file '" + temp + "'", errno));
    }
    // The new file's name on disk before it replaces the old one; the rename
    // itself is made lasting by the caller's second sync of the directory.
    fsync_dir(path, dir_of(temp));
    if (create) {
        const int rc = ::link(temp.c_str(), target.c_str());
        const int err = errno;
        ::unlink(temp.c_str());
        if (rc == 0) return true;
        if (err == EEXIST) return false;
        fail(path, cause("cannot create the file", err));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        fail(path, cause("cannot replace the file", err));
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- text

std::string Chip::state_text(std::int64_t realtime_ns) {
    const std::int64_t now = clock_.now_ns();
    advance_to(now);
    // How far into the current cycle the clock stands.
    const Int128 t = (static_cast<Int128>(now) - ref_ns_) * 32768 + ref_frac_;
    Int128 frac = t - static_cast<Int128>(cycles_) * kNsPerSecondBig;
    frac = std::max<Int128>(0, std::min<Int128>(frac, kNsPerSecondBig - 1));

    std::ostringstream body;
    body << kMagic << ' ' << kVersion << '\n' << "registers";
    char hex[4];
    for (std::uint8_t r : regs_) {
        std::snprintf(hex, sizeof hex, "%02x", r);
        body << ' ' << hex;
    }
    body << '\n'
         << "timer-count " << unsigned{timer_count_} << '\n'
         << "timer-phase " << timer_phase_ << '\n'
         << "divider " << divider_ << '\n'
         << "pending-tick " << (pending_tick_ ? 1 : 0) << '\n'
         << "int-pulse-left " << std::max<std::int64_t>(0, pulse_end_ - cycles_) << '\n'
         << "pointer " << unsigned{pointer_} << '\n'
         << "subcycle " << static_cast<std::int64_t>(frac) << '\n'
         << "realtime-ns " << realtime_ns << '\n';
    std::string text = body.str();
    char sum[16];
    std::snprintf(sum, sizeof sum, "%08x", static_cast<unsigned>(fnv1a(text)));
    return text + "checksum " + sum + '\n';
}

void Chip::load_text(const std::string& text, const std::string& path, bool run_on_battery,
                     std::int64_t realtime_now_ns) {
    if (text.size() > kMaxFileSize) fail(path, "too large to be a chip state file");
    if (text.empty()) fail(path, "empty");

    // Lines; the last one must be the checksum over everything before it.
    const std::string magic_line = std::string(kMagic) + ' ';
    if (text.compare(0, magic_line.size(), magic_line) != 0) fail(path, "not a chip state file (no header line)");
    if (text.back() != '\n') fail(path, "truncated (no end of line after the last entry)");
    const std::size_t last_start = text.rfind('\n', text.size() - 2);
    const std::string body = last_start == std::string::npos ? std::string() : text.substr(0, last_start + 1);
    const std::string last = text.substr(body.size(), text.size() - body.size() - 1);
    if (last.rfind("checksum ", 0) != 0) fail(path, "truncated (no checksum line at the end)");
    char sum[16];
    std::snprintf(sum, sizeof sum, "%08x", static_cast<unsigned>(fnv1a(body)));
    if (last.substr(9) != sum) fail(path, "checksum mismatch: the file is corrupt");

    Entries entries;
    std::istringstream lines(body);
    std::string line;
    std::getline(lines, line);
    if (line != magic_line + std::to_string(kVersion)) fail(path, "unsupported version: '" + line + "'");
    for (int number = 2; std::getline(lines, line); ++number) {
        const std::size_t space = line.find(' ');
        const Entry e{number, line, space == std::string::npos ? std::string() : line.substr(space + 1)};
        if (space == std::string::npos) fail_at(path, e, "malformed line");
        const std::string key = line.substr(0, space);
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
            fail_at(path, e, "unknown entry '" + key + "'");
        if (!entries.emplace(key, e).second) fail_at(path, e, "duplicate '" + key + "'");
    }

    const auto regs = parse_registers(path, entry(path, entries, "registers"));
    const auto timer_count = parse_int(path, entries, "timer-count", 0, 255);
    const auto timer_phase = parse_int(path, entries, "timer-phase", 0, 60 * 32768 - 1);
    const auto divider = parse_int(path, entries, "divider", 0, 32767);
    const auto pending = parse_int(path, entries, "pending-tick", 0, 1);
    const auto pulse_left = parse_int(path, entries, "int-pulse-left", 0, 512);
    const auto pointer = parse_int(path, entries, "pointer", 0, 15);
    const auto subcycle = parse_int(path, entries, "subcycle", 0, kNsPerSecondBig - 1);
    const auto saved_at = parse_int(path, entries, "realtime-ns", 0, std::numeric_limits<std::int64_t>::max());

    // States the chip cannot be in.
    {
        const std::uint8_t n = regs[reg::kTimer];
        const bool timer_runs = (regs[reg::kTimerControl] & reg::kTe) && n != 0;
        // The phase lies inside one period of the timer source the file selects.
        constexpr std::int64_t periods[] = {8, 512, 32768, 60 * 32768};
        if (timer_phase >= periods[regs[reg::kTimerControl] & reg::kFreqSelect])
            fail_at(path, entry(path, entries, "timer-phase"), "'timer-phase' out of range for the timer source");
        // The live count runs n .. 1; a larger one would count a period the chip never has.
        if (timer_count > n)
            fail_at(path, entry(path, entries, "timer-count"),
                    "'timer-count' above the timer value n = " + std::to_string(n));
        if (timer_runs && timer_count == 0)
            fail_at(path, entry(path, entries, "timer-count"),
                    "'timer-count' 0 while the timer runs (it counts n .. 1)");
        // The timer's INT pulse starts with TF, and clearing TF ends it.
        if (pulse_left > 0 && !(regs[reg::kControl2] & reg::kTf))
            fail_at(path, entry(path, entries, "int-pulse-left"), "'int-pulse-left' a pulse with TF clear");
        // STOP clears the divider and holds it.
        if ((regs[reg::kControl1] & reg::kStop) && divider != 0)
            fail_at(path, entry(path, entries, "divider"), "'divider' not 0 while STOP holds the divider");
    }

    // Everything checked: replace the chip. Battery time runs as 32.768 kHz
    // cycles from the saved sub-cycle phase on.
    const std::int64_t away = run_on_battery ? std::max<std::int64_t>(0, realtime_now_ns - saved_at) : 0;
    regs_ = regs;
    timer_count_ = static_cast<std::uint8_t>(timer_count);
    divider_ = static_cast<std::int32_t>(divider);
    pointer_ = static_cast<std::uint8_t>(pointer);
    frozen_ = false;
    bus_ = Bus::Idle;
    cycles_ = 0;
    ref_frac_ = subcycle;
    ref_ns_ = clock_.now_ns() - away;
    last_now_ns_ = INT64_MIN;
    timer_phase_ = timer_phase;
    pulse_end_ = pulse_left;
    pending_tick_ = false;
    if (pending) apply_ticks(1);
    advance();
}

// ---------------------------------------------------------------- plain files (tests and tools)

void Chip::save(const std::string& path) { save(path, wall_clock_ns()); }

void Chip::save(const std::string& path, std::int64_t realtime_ns) {
    const std::string target = resolve_links(path);
    bool named = false;
    const int fd = write_new_file(path, dir_of(target), temp_name(target), state_text(realtime_ns), named);
    try {
        install(path, fd, named, temp_name(target), target, false);
        fsync_dir(path, dir_of(target));
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

void Chip::load(const std::string& path, bool run_on_battery) { load(path, run_on_battery, wall_clock_ns()); }

void Chip::load(const std::string& path, bool run_on_battery, std::int64_t realtime_now_ns) {
    const int fd = open_regular(path, O_RDONLY);
    if (fd == -2) fail(path, "not a regular file");
    if (fd < 0) fail(path, cause("cannot open", errno));
    std::string text;
    try {
        text = read_all(path, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    load_text(text, path, run_on_battery, realtime_now_ns);
}

// ---------------------------------------------------------------- the file of a run

StateFile::StateFile(std::string path, Chip& chip, bool run_on_battery)
    : path_(std::move(path)), target_(resolve_links(path_)), dir_(dir_of(target_)), temp_(temp_name(target_)) {
    open_existing_or_create(chip, run_on_battery);
    last_save_ = std::chrono::steady_clock::now();
}

StateFile::~StateFile() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void StateFile::fail(const std::string& what) const { pcf8563sim::fail(path_, what); }

void StateFile::open_existing_or_create(Chip& chip, bool run_on_battery) {
    if (::access(dir_.c_str(), W_OK) != 0) fail(cause("its directory '" + dir_ + "' is not writable", errno));
    // A few rounds: another run may replace or create the file meanwhile.
    for (int round = 0; round < 8; ++round) {
        const int fd = open_regular(target_, O_RDWR);
        if (fd == -2) fail("not a regular file");
        if (fd < 0 && errno == ENOENT) {
            // No file yet: create it with the chip as it is, unless another run does first.
            bool named = false;
            const int created = write_new_file(path_, dir_, temp_, chip.state_text(wall_clock_ns()), named);
            if (::flock(created, LOCK_EX | LOCK_NB) != 0) {
                ::close(created);
                fail(cause("cannot lock", errno));
            }
            bool placed = false;
            try {
                placed = install(path_, created, named, temp_, target_, true);
                if (placed) fsync_dir(path_, dir_);
            } catch (...) {
                ::close(created);
                throw;
            }
            if (placed) {
                lock_fd_ = created;
                return;
            }
            ::close(created);
            continue;
        }
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM || errno == EROFS) fail(cause("not writable", errno));
            fail(cause("cannot open", errno));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) fail("in use by another program (it holds the file's lock)");
            fail(cause("cannot lock", err));
        }
        // Locked; but the file may have been replaced between open and lock.
        struct stat held {
        }, named_now{};
        if (::fstat(fd, &held) != 0 || ::stat(target_.c_str(), &named_now) != 0 || held.st_ino != named_now.st_ino ||
            held.st_dev != named_now.st_dev) {
            ::close(fd);
            continue;
        }
        // Refused even where the user may write anyway (root): the mode says to keep it.
        if ((held.st_mode & 0222) == 0) {
            ::close(fd);
            fail("read-only (no write permission in its mode)");
        }
        lock_fd_ = fd;
        ::unlink(temp_.c_str());  // what a crashed run may have left
        try {
            chip.load_text(read_all(path_, fd), path_, run_on_battery, wall_clock_ns());
        } catch (...) {
            ::close(lock_fd_);
            lock_fd_ = -1;
            throw;
        }
        return;
    }
    fail("replaced by another program again and again");
}

void StateFile::replace(const std::string& text, bool create) {
    bool named = false;
    const int fd = write_new_file(path_, dir_, temp_, text, named);
    struct stat old {};
    if (lock_fd_ >= 0 && ::fstat(lock_fd_, &old) == 0) ::fchmod(fd, old.st_mode & 07777);  // the file keeps its mode
    // The new file is locked before it takes the name: no moment without the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (named) ::unlink(temp_.c_str());
        fail(cause("cannot lock the new file", err));
    }
    try {
        install(path_, fd, named, temp_, target_, create);
        fsync_dir(path_, dir_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = fd;
}

void StateFile::save(Chip& chip) {
    replace(chip.state_text(wall_clock_ns()), false);
    waiting_ = false;
    last_save_ = std::chrono::steady_clock::now();
}

void StateFile::changed(Chip& chip) {
    waiting_ = true;
    save_if_due(chip);
}

void StateFile::save_if_due(Chip& chip) {
    if (waiting_ && std::chrono::steady_clock::now() - last_save_ >= kSaveInterval) save(chip);
}

}  // namespace pcf8563sim
