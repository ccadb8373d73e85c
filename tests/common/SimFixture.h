// Test fixture base: one simulator run for a whole test suite. It starts before the suite's
// first test and stops after its last; every test of a suite whose simulator did not start fails
// in SetUp. A suite with more to set up calls these first and adds its own.
//
//   class Transfers : public SimFixture {
//   protected:
//       void SetUp() override { ASSERT_NO_FATAL_FAILURE(SimFixture::SetUp()); ... }
//   };
#pragma once

#include "common/DevSim.h"

#include <gtest/gtest.h>

class SimFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new DevSim;
        if (!sim->Start()) {
            ADD_FAILURE() << "the simulator did not start: " << sim->Error();
            delete sim;
            sim = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete sim;
        sim = nullptr;
    }
    void SetUp() override { ASSERT_NE(sim, nullptr) << "the simulator did not start"; }

    static inline DevSim* sim = nullptr;
};
