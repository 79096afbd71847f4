// Runs one driver call on a recording bus and collects what it did.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "recording_bus.hpp"

namespace drivertest {

constexpr bool kLinuxBuild = PCF8563_BUILD_LINUX;

struct Outcome {
    Log log;
    std::string console;  // bytes the call wrote to standard output
};

template <class Operation>
Outcome run_on(ScriptedRegisters& regs, Operation&& op) {
    RecordingBus bus(regs);
    testing::internal::CaptureStdout();
    op();
    std::fflush(stdout);
    std::string console = testing::internal::GetCapturedStdout();
    return {bus.log, console};
}

template <class Operation>
Outcome run_on(ScriptedRegisters&& regs, Operation&& op) {
    return run_on(regs, op);
}

}  // namespace drivertest
