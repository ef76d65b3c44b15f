#pragma once
// A model that the host's Ruby API and C API both see as the active one, with the
// interpreter of ruby_test_env.h, for the suites of the converter's Ruby-reading parts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <string>

#include "converter/conversion/edit_path.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/selection_snapshot.h"
#include "host_fixture.h"
#include "platform/debug_output.h"
#include "tests/conversion/ruby_test_env.h"

namespace convtest {

inline Mat Of(const Transform& t) { return t.m; }
inline Mat Of(const SUTransformation& t) {
    Mat r;
    std::copy(t.values, t.values + 16, r.begin());
    return r;
}
// An instance's transformation as the host's C API reports it (inside an open path it is not
// the stored local transform).
inline Mat Reported(Instance* i) {
    SUTransformation t{};
    SUComponentInstanceGetTransform(SUComponentInstanceRef{i}, &t);
    return Of(t);
}
// Equal up to rounding, relative to the expected element's size.
inline ::testing::AssertionResult Near(const Mat& actual, const Mat& expected) {
    for (size_t i = 0; i < 16; ++i)
        if (std::fabs(actual[i] - expected[i]) > 1e-9 * (1 + std::fabs(expected[i])))
            return ::testing::AssertionFailure() << "element " << i << ": " << actual[i] << " != " << expected[i];
    return ::testing::AssertionSuccess();
}

class HostRubyTest : public ruby_test::RubyTest {
protected:
    void SetUp() override {
        RubyTest::SetUp();
        while (DrainMainThreadQueue() != 0) {
        }
        // Methods a test replaces (to make the host raise, or to count calls) are put back
        // after it.
        ruby_test::Eval(R"(
          module Kestrune; end
          module HostPatch
            @saved = []
            def self.patch(klass, name, &body)
              @saved << [klass, name, klass.instance_method(name)]
              klass.send(:define_method, name, &body)
            end
            def self.restore_all
              @saved.reverse_each { |klass, name, original| klass.send(:define_method, name, original) }
              @saved.clear
            end
          end)");
        model = std::make_unique<Model>();
        SetActiveModel(model.get());
        SetCurrentModel(M(model.get()));
        ResetEditPath();
        ClearSelectionSnapshot();
    }

    void TearDown() override {
        // Every host object a test made the converter create has been given back.
        EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u) << orvex_host::LiveHandleReport();
        ruby_test::Eval("HostPatch.restore_all");
        while (DrainMainThreadQueue() != 0) {
        }
        ResetEditPath();
        ClearSelectionSnapshot();
        SetCurrentModel(SUModelRef SU_INVALID);
        SetActiveModel(nullptr);
    }

    // Runs fn on a worker thread while this (the main) thread drains the queue, as the
    // idle tick does, until the worker is done.
    template <class F>
    auto OnWorker(F fn) {
        auto done = std::async(std::launch::async, fn);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline)
            DrainMainThreadQueue();
        return done.get();
    }

    // The debugger output while `run` runs with a Ruby patch in place; the patch is undone
    // (and a removed Kestrune module defined again) before it returns.
    template <class F>
    std::string LogUnderPatch(const char* patch, F run) {
        platform::ScopedDebugCapture capture;
        ruby_test::Eval(patch);
        run();
        ruby_test::Eval("HostPatch.restore_all; module Kestrune; end");
        return capture.joined();
    }

    std::unique_ptr<Model> model;
};

}  // namespace convtest
