#pragma once
// A scratch folder for the packages ("out") and a temporary directory of the test's own
// ("tmp", where the exports' work folders land), set as TMPDIR for the test's life.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/plugin/plugin_test_util.h"

namespace exporttest {

struct ScratchTmpdir {
    ScratchTmpdir() : tmp(scratch / "tmp"), out(scratch / "out") {
        if (const char* t = std::getenv("TMPDIR")) savedTmp = t;
        std::filesystem::create_directories(tmp);
        std::filesystem::create_directories(out);
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    ~ScratchTmpdir() {
        if (savedTmp.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", savedTmp.c_str(), 1);
    }
    ScratchTmpdir(const ScratchTmpdir&) = delete;
    ScratchTmpdir& operator=(const ScratchTmpdir&) = delete;

    plugin_test::ScratchDir scratch;
    std::filesystem::path tmp, out;
    std::string savedTmp;
};

}  // namespace exporttest
