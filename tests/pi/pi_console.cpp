#include "pi_console.hpp"

#include <cstdio>
#include <regex>

namespace pitest {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t lf = text.find('\n', begin);
        const std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
        lines.push_back(text.substr(begin, end - begin));
        begin = end;
    }
    return lines;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

long Report::since_start() const {
    return (day - 28) * 86400L + hour * 3600L + minute * 60L + second - (23 * 3600L + 59 * 60L + 58);
}

std::optional<Report> parse_report(const std::string& line) {
    static const std::regex format(R"(^(19|20)(\d+) Year (\d+) Month (\d+) Day (\d+):(\d+):(\d+)\r\n$)");
    std::smatch m;
    if (!std::regex_match(line, m, format)) return std::nullopt;
    Report r{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
             std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[7])};
    // Plain decimal numbers: printing the fields again must give the same bytes.
    char again[96];
    std::snprintf(again, sizeof again, "%d%d Year %d Month %d Day %d:%d:%d\r\n", r.century, r.year, r.month, r.day,
                  r.hour, r.minute, r.second);
    if (line != again) return std::nullopt;
    return r;
}

}  // namespace pitest
