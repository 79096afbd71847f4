// A chip state file held by one program for its whole run.
//
// Opening it takes an exclusive advisory lock (flock) that lasts until the
// object is gone, so a second program on the same file (veskel-pi or
// veskel-fw-emu) is refused at once instead of losing updates. Symlinks are
// followed to their target, which is the file that gets replaced. A file that
// is not a regular file, or that the user cannot write, is refused before
// anything runs; a file that does not exist yet is created with the chip's
// state at once, so that there is something to hold the lock on.
//
// Saving writes a fresh file (O_TMPFILE, no name, so a crash leaves nothing),
// fsyncs it, gives it a short fixed name in the target's directory, fsyncs
// the directory, renames the file over the target and fsyncs the directory
// again. The lock moves with it: the
// new file is locked before it replaces the old one. A crash between naming
// and renaming leaves that one short name behind; the next run on the same
// file removes it.
//
// Changes are coalesced: changed() saves at once when the last save is at
// least kSaveInterval of wall time ago, otherwise later, at save_if_due() or
// at the final save(). A kill -9 can lose the changes of the last interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pcf8563_model.hpp"

namespace pcf8563sim {

class StateFile {
public:
    static constexpr std::chrono::milliseconds kSaveInterval{100};

    // Opens and locks `path`, then loads the chip from it (with the wall-clock
    // time since its save when run_on_battery), or creates it from the chip
    // as it is. Throws StateFileError naming the file.
    StateFile(std::string path, Chip& chip, bool run_on_battery);
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    // Saves now: at every stop, and whenever the caller must not wait.
    void save(Chip& chip);
    // The chip's registers changed: saved now or within kSaveInterval.
    void changed(Chip& chip);
    // Saves a change still waiting once kSaveInterval has passed.
    void save_if_due(Chip& chip);

    const std::string& path() const { return path_; }

private:
    void open_existing_or_create(Chip& chip, bool run_on_battery);
    void replace(const std::string& text, bool create);
    [[noreturn]] void fail(const std::string& what) const;

    std::string path_;    // as given, for messages
    std::string target_;  // symlinks resolved: the file that is replaced
    std::string dir_;     // the target's directory
    std::string temp_;    // the short fixed name in dir_ for the moment before the rename
    int lock_fd_ = -1;    // the current file, locked
    bool waiting_ = false;
    std::chrono::steady_clock::time_point last_save_{};
};

}  // namespace pcf8563sim
