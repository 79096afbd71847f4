#include "sysfs_gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace {

constexpr const char* kExportPath = "/sys/class/gpio/export";
constexpr const char* kUnexportPath = "/sys/class/gpio/unexport";
constexpr const char* kDirectionFormat = "/sys/class/gpio/gpio%d/direction";
constexpr const char* kValueFormat = "/sys/class/gpio/gpio%d/value";

constexpr int kPinTextSize = 4;  // three characters and the terminator
constexpr int kPathSize = 60;
constexpr int kValueTextSize = 4;  // the kernel's "0\n" or "1\n", read up to three bytes

// The longest path: the direction format with the longest int text
// ("-2147483648"), so no pin number can be cut off in the path buffer.
constexpr std::size_t kLongestIntText = std::numeric_limits<int>::digits10 + 2;  // sign + 10 digits
static_assert(std::string_view(kDirectionFormat).size() - 2 + kLongestIntText + 1 <= kPathSize);
static_assert(std::string_view(kValueFormat).size() - 2 + kLongestIntText + 1 <= kPathSize);

// Export and unexport: the pin number in decimal, only if its text fits the
// pin-number buffer; a longer number would reach the kernel cut off as another line.
int write_control_file(const char* path, int pin) {
    char pin_text[kPinTextSize];
    const int length = std::snprintf(pin_text, sizeof pin_text, "%d", pin);
    if (length < 0 || length >= kPinTextSize) return -1;

    const int fd = open(path, O_WRONLY);
    if (fd < 0) return -1;
    // The kernel refuses a line that is already exported (or not exported, for
    // unexport); either way the line ends up in the asked-for state.
    [[maybe_unused]] const ssize_t written = write(fd, pin_text, static_cast<std::size_t>(length));
    close(fd);
    return 0;
}

// Path of one per-line attribute file; false if it would not fit (cannot
// happen for any int, see the static_asserts).
bool line_path(char (&path)[kPathSize], const char* format, int pin) {
    const int length = std::snprintf(path, sizeof path, format, pin);
    return length > 0 && length < kPathSize;
}

// One write of text to a per-line file; the file is closed whatever the write gives.
int write_line_file(const char* format, int pin, std::string_view text) {
    char path[kPathSize];
    if (!line_path(path, format, pin)) return -1;
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return -1;
    const ssize_t written = write(fd, text.data(), text.size());
    close(fd);
    return written < 0 ? -1 : 0;
}

}  // namespace

int SYSFS_GPIO_Export(int Pin) { return write_control_file(kExportPath, Pin); }

int SYSFS_GPIO_Unexport(int Pin) { return write_control_file(kUnexportPath, Pin); }

int SYSFS_GPIO_Direction(int Pin, int Dir) {
    return write_line_file(kDirectionFormat, Pin, Dir == 0 ? std::string_view("in") : std::string_view("out"));
}

int SYSFS_GPIO_Write(int Pin, int value) {
    return write_line_file(kValueFormat, Pin, value == 0 ? std::string_view("0") : std::string_view("1"));
}

int SYSFS_GPIO_Read(int Pin) {
    char path[kPathSize];
    if (!line_path(path, kValueFormat, Pin)) return -1;
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    char value_text[kValueTextSize] = {};
    const ssize_t got = read(fd, value_text, kValueTextSize - 1);
    close(fd);
    if (got < 0) return -1;
    return std::atoi(value_text);
}
