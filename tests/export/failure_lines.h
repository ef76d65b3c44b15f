#pragma once
// The converter's lines about an export as a whole (why it failed, what it cleared up) in
// the debugger output: all its "Export: " lines but the traces of its time, as
// capped_export counts them.
#include <sstream>
#include <string>
#include <vector>

namespace exporttest {

inline std::vector<std::string> FailureLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("[OrvexConverter Log] Export: ") != std::string::npos && line.find("Cost time") == std::string::npos)
            lines.push_back(line);
    return lines;
}

}  // namespace exporttest
