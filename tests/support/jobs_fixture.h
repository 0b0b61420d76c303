// A signed-in application state against the stand-in service: the real setup in a throw-away home,
// an API client that trusts the service's CA, and a session the service knows.
#pragma once

#include "api/session.h"
#include "support/service.h"
#include "support/test_app.h"

#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tolvaren::testing {

// The application state of a test signed in at the stand-in service under `owner_key`.
struct SignedInParts {
    std::unique_ptr<StandInService> service;
    std::unique_ptr<TestApp> app;
    api::SharedSession session;
};
// Starts the service and the real setup, points the API client at the service (trusting its CA) and
// stores a session that the service knows. HOME is the test's home, so Downloads is under it.
// nullopt, with a test failure added, when anything does not come up.
std::optional<SignedInParts> start_signed_in(std::string const& owner_key, std::string const& owner_scope,
    std::chrono::seconds request_timeout = std::chrono::seconds(20));

class SignedInApp : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds a job of this account to the service (a POST /control/jobs body) and gives its id.
    std::string add_service_job(std::string spec_json);
    void settings(std::string settings_json);
    void sign_out();
    std::filesystem::path package_folder() const;
    // Every entry of the package folder, names only, sorted.
    std::vector<std::string> package_folder_entries() const;

    static constexpr char kOwnerKey[] = "demo-account-key";
    static constexpr char kOwnerScope[] = "scope-of-demo-account";

    std::unique_ptr<StandInService> service;
    std::unique_ptr<TestApp> app;
    api::SharedSession session;
};

} // namespace tolvaren::testing
