/*
 * Times a stage by the lifetime of an object: the constructor notes the clock and the destructor
 * logs the difference.
 */
#include "converter/conversion/stage_timer.h"

#include <chrono>
#include <utility>

#include "converter/conversion/converter_log.h"
#include "converter/mu/text.h"

double ProcessClockSeconds() {
    const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count()) / 1000.0;
}

StageTimer::StageTimer(std::string name) : name_(std::move(name)), start_(ProcessClockSeconds()) {}

StageTimer::~StageTimer() {
    // Destructors are noexcept by default, so an exception leaving this one would end in
    // std::terminate.
    try {
        ConverterLog(name_ + ": Cost time : " + mu::FixedText(ProcessClockSeconds() - start_) + " s.");
    } catch (...) {
        // A timing line is not worth ending the process over.
    }
}
