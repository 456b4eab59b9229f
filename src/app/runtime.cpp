/*
 * Builds the outside-service settings from compiled-in values; when an environment variable of the
 * same name is set, its value replaces the built-in one.
 */
#include "app/runtime.h"

#include <cstdlib>

namespace hk::app {

namespace {

std::string from_env(const char* name, const char* built_in) {
    const char* v = std::getenv(name);
    // A variable that is set but empty still overrides the built-in value.
    return v ? v : built_in;
}

}  // namespace

ServiceEndpoints ServiceEndpoints::from_build() {
    return {from_env("HARKWELL_ZEL_ENDPOINT_PROD", HARKWELL_ZEL_ENDPOINT_PROD),
            from_env("HARKWELL_ZEL_ENDPOINT_UAT", HARKWELL_ZEL_ENDPOINT_UAT),
            from_env("HARKWELL_ZEL_CLIENT_KEY", HARKWELL_ZEL_CLIENT_KEY),
            from_env("HARKWELL_SUPPORT_ENDPOINT", HARKWELL_SUPPORT_ENDPOINT),
            from_env("HARKWELL_CACERT_URL", HARKWELL_CACERT_URL)};
}

}  // namespace hk::app
