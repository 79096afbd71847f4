// veskel-pi's console as the tests expect it, byte for byte.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pitest {

inline const std::string kSetupSuccess = "set wiringPi lib success  !!! \r\n";
inline const std::string kSetupFailed = "set wiringPi lib failed\t!!! \r\n";
inline const std::string kEnvironment = "Current environment: ";
inline const std::string kUnrecognizable = "Unrecognizable\r\n";
inline const std::string kPlatformFailed = "Device read failed or unrecognized!!!\r\n";
inline const std::string kI2cDevice = "WIRINGPI I2C Device\r\n";
// One DEV_ModuleInit on Raspbian.
inline const std::string kStartUp = kSetupSuccess + kEnvironment + "Raspbian\r\n" + kI2cDevice;
inline const std::string kAlarmLine = "Alarm !!!!!!!!!!!!!\r\n";
inline const std::string kTimerLine = "Timer !!!!!!!!!!!!!\r\n";
inline const std::string kTimerAndAlarmLine = "Timer and Alarm !!!!!!!!!!!!!\r\n";
inline const std::string kExitLine = "\r\nHandler:exit\r\n";

// Lines with their LF; a last line without one is kept as it is.
std::vector<std::string> split_lines(const std::string& text);

// Number of times `part` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& part);

struct Report {
    int century, year, month, day, hour, minute, second;
    // Seconds since the demonstration's start time, 28.9.2021 23:59:58 (same month only).
    long since_start() const;
};

// A report line exactly as printed ("2021 Year 9 Month 28 Day 23:59:58\r\n"), or nullopt.
std::optional<Report> parse_report(const std::string& line);

}  // namespace pitest
