// A small program on the simulated wiringPi that performs the calls named on
// its command line, one argument each, and prints one line per result. The
// simulator reads its settings once per process, so every test case is a run
// of this program with its own environment.
//
//   setup                 wiringPiSetupGpio              -> "setup R"
//   i2c:ADDR              wiringPiI2CSetup, the handle   -> "i2c FD"
//   fd:N                  use N as the handle
//   close                 close(handle)
//   close-report          close(handle)                  -> "close R" or "close errno E"
//   dup / dup:N           dup(handle) / dup(N)           -> "dup FD" or "dup errno E"
//   closefile             close() the descriptor of the last file: step
//   over:HOW:PATH         PATH opened, then put in the handle's place with
//                         HOW = dup2 | dup3, or the handle closed by
//                         HOW = close_range and PATH opened in its number
//   wr:REG:VAL rr:REG rw:REG w:VAL r
//                         WriteReg8 ReadReg8 ReadReg16 Write Read -> "wr R" ...
//   delay:MS              delay
//   sleep:MS              wall-clock sleep, no simulator call
//   mode:PIN:M pud:PIN:P dwrite:PIN:V
//   dread:PIN             digitalRead                    -> "dread V"
//   file:PATH             open(PATH, O_RDONLY), the handle -> "file FD"
//   cat:PATH              open and read all of it        -> "cat HEX" or "cat errno E"
//   openw:PATH            open(PATH, O_WRONLY)           -> "openw errno E" or "openw ok"
//   create:PATH           open(PATH, O_CREAT|O_EXCL|O_WRONLY, 0640) -> "create MODE"
//   handler:exit          SIGINT handler: "handler", a register read and a
//                         register write on a new handle, then exit(0)
//   handler:return        SIGINT handler: "handler", returns
//   sigint-action         sigaction(SIGINT) as the program sees it
//                         -> "sigint-action exit|return|ignore|default|other"
//   ignore-sigint         signal(SIGINT, SIG_IGN)        -> "ignore-sigint was exit|..."
//   kill                  ends with SIGKILL (no atexit)
// Numbers take C prefixes (0x..). Lines go out with write(2), unbuffered.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wiringPi.h>
#include <wiringPiI2C.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

int handle = -1;
int last_file = -1;

void handler_exit(int);
void handler_return(int);

std::string action_name(sighandler_t action) {
    if (action == handler_exit) return "exit";
    if (action == handler_return) return "return";
    if (action == SIG_IGN) return "ignore";
    if (action == SIG_DFL) return "default";
    return "other";
}

void line(const std::string& text) {
    const std::string out = text + "\n";
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, out.data(), out.size());
}

void result(const std::string& op, long value) { line(op + " " + std::to_string(value)); }

std::vector<std::string> split(const std::string& arg) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = arg.find(':', from);
        fields.push_back(arg.substr(from, colon - from));
        if (colon == std::string::npos) return fields;
        from = colon + 1;
    }
}

int number(const std::vector<std::string>& f, std::size_t i) {
    if (i >= f.size()) {
        std::fprintf(stderr, "missing argument %zu in %s\n", i, f[0].c_str());
        std::exit(64);
    }
    return static_cast<int>(std::strtol(f[i].c_str(), nullptr, 0));
}

void handler_exit(int) {
    line("handler");
    const int fd = wiringPiI2CSetup(0x51);
    result("handler rr", wiringPiI2CReadReg8(fd, 0x09));
    result("handler wr", wiringPiI2CWriteReg8(fd, 0x09, 0x00));
    std::exit(0);
}

void handler_return(int) { line("handler"); }

void cat(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        result("cat errno", errno);
        return;
    }
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    std::string hex;
    char byte[3];
    for (const unsigned char c : text) {
        std::snprintf(byte, sizeof byte, "%02x", c);
        hex += byte;
    }
    line("cat " + hex);
}

void run(const std::string& arg) {
    const auto f = split(arg);
    const std::string& op = f[0];
    if (op == "setup") {
        result(op, wiringPiSetupGpio());
    } else if (op == "i2c") {
        handle = wiringPiI2CSetup(number(f, 1));
        result(op, handle);
    } else if (op == "fd") {
        handle = number(f, 1);
    } else if (op == "close") {
        close(handle);
    } else if (op == "close-report") {
        const int r = close(handle);
        result(r == 0 ? "close" : "close errno", r == 0 ? 0 : errno);
    } else if (op == "dup") {
        const int fd = dup(f.size() > 1 ? number(f, 1) : handle);
        result(fd >= 0 ? "dup" : "dup errno", fd >= 0 ? fd : errno);
    } else if (op == "closefile") {
        close(last_file);
    } else if (op == "over") {
        const std::string& how = f.at(1);
        if (how == "close_range") close_range(static_cast<unsigned>(handle), static_cast<unsigned>(handle), 0);
        const int fd = open(f.at(2).c_str(), O_RDONLY);
        if (how == "dup2") dup2(fd, handle);
        if (how == "dup3") dup3(fd, handle, O_CLOEXEC);
        if (fd != handle) close(fd);
        result("over", fd == handle || how != "close_range" ? 0 : -1);
    } else if (op == "wr") {
        result(op, wiringPiI2CWriteReg8(handle, number(f, 1), number(f, 2)));
    } else if (op == "rr") {
        result(op, wiringPiI2CReadReg8(handle, number(f, 1)));
    } else if (op == "rw") {
        result(op, wiringPiI2CReadReg16(handle, number(f, 1)));
    } else if (op == "w") {
        result(op, wiringPiI2CWrite(handle, number(f, 1)));
    } else if (op == "r") {
        result(op, wiringPiI2CRead(handle));
    } else if (op == "sleep") {
        const long ms = number(f, 1);
        const timespec t{ms / 1000, (ms % 1000) * 1'000'000};
        nanosleep(&t, nullptr);
    } else if (op == "delay") {
        delay(static_cast<unsigned>(number(f, 1)));
    } else if (op == "mode") {
        pinMode(number(f, 1), number(f, 2));
    } else if (op == "pud") {
        pullUpDnControl(number(f, 1), number(f, 2));
    } else if (op == "dwrite") {
        digitalWrite(number(f, 1), number(f, 2));
    } else if (op == "dread") {
        result(op, digitalRead(number(f, 1)));
    } else if (op == "file") {
        handle = last_file = open(f.at(1).c_str(), O_RDONLY);
        result(op, handle);
    } else if (op == "cat") {
        cat(f.at(1));
    } else if (op == "openw") {
        const int fd = open(f.at(1).c_str(), O_WRONLY);
        if (fd < 0) {
            result("openw errno", errno);
        } else {
            line("openw ok");
            close(fd);
        }
    } else if (op == "create") {
        const int fd = open(f.at(1).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            result("create errno", errno);
            return;
        }
        close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
        line(std::string("create ") + mode);
    } else if (op == "handler") {
        std::signal(SIGINT, f.at(1) == "exit" ? handler_exit : handler_return);
    } else if (op == "sigint-action") {
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        line("sigint-action " + action_name(now.sa_handler));
    } else if (op == "ignore-sigint") {
        line("ignore-sigint was " + action_name(std::signal(SIGINT, SIG_IGN)));
    } else if (op == "kill") {
        std::raise(SIGKILL);
    } else {
        std::fprintf(stderr, "unknown step %s\n", arg.c_str());
        std::exit(64);
    }
}

}  // namespace

int main(int argc, char** argv) {
    umask(022);
    for (int i = 1; i < argc; ++i) run(argv[i]);
    return 0;
}
