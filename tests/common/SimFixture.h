// Test fixture bases that run the device simulator.
//
// SimFixture: one simulator run for a whole test suite. It starts before the suite's first test
// and stops after its last; every test of a suite whose simulator did not start fails in SetUp.
// A suite with more to set up calls these first and adds its own.
//
//   class Transfers : public SimFixture {
//   protected:
//       void SetUp() override { ASSERT_NO_FATAL_FAILURE(SimFixture::SetUp()); ... }
//   };
//
// SimPerTestFixture: a simulator of its own for every test, for tests that count what the
// simulator saw from its start or must not meet what an earlier test left there.
#pragma once

#include "common/DevSim.h"

#include <gtest/gtest.h>

#include <string>

class SimFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartSim(); }
    static void TearDownTestSuite() { StopSim(); }
    void SetUp() override { ASSERT_NE(sim, nullptr) << "the simulator did not start"; }

    // Starts `sim`; a failure is reported and leaves it null.
    static void StartSim()
    {
        StopSim();
        sim = new DevSim;
        if (!sim->Start()) {
            ADD_FAILURE() << "the simulator did not start: " << sim->Error();
            StopSim();
        }
    }
    static void StopSim()
    {
        delete sim;
        sim = nullptr;
    }

    // The simulator's private streaming service: its configuration (a JSON object) and the
    // connections it expects (a JSON array).
    static void PlayConfig(const std::string& config, const std::string& connections = "[]")
    {
        std::string p;
        ASSERT_TRUE(
            sim->Command(R"({"cmd":"sdkplay","config":)" + config + R"(,"connections":)" + connections + "}", &p))
            << p;
    }

    static inline DevSim* sim = nullptr;
};

class SimPerTestFixture : public SimFixture {
protected:
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}
    void SetUp() override
    {
        StartSim();
        ASSERT_NO_FATAL_FAILURE(SimFixture::SetUp());
    }
    ~SimPerTestFixture() override { StopSim(); }
};
