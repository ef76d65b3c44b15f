// How long a named stage took, logged when the timer goes away.
#pragma once

#include <string>

// The converter's process clock: wall time in whole milliseconds from a steady clock,
// as seconds. (A processor-time clock would count only this process's CPU time and
// miss every wait on the renderer, the disk or the main thread.)
double ProcessClockSeconds();

class StageTimer {
public:
    explicit StageTimer(std::string name);
    // Logs "<name>: Cost time : <seconds, %f> s." with ConverterLog.
    ~StageTimer();

    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    std::string name_;
    double start_;
};
