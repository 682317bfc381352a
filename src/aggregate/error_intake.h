// Error intake: filters an error by its application's settings, normalises and
// fingerprints it, and groups it in the application's running aggregates.
// Monitor loop's thread only (it touches the registry); the Error is consumed.
#pragma once

#include "aggregate/registry.h"
#include "core/records.h"

namespace ombrexa {

// True when `e` was added to an aggregate of app.Current.Errors. Creates the
// application on first sight; discards (false) when errors or realtime are off,
// when the exception class is ignored, or when the service is not "web" and the
// "groups" feature is off, and drops (counted in selfMetrics) what passes the
// registry's bounds on applications, error groups, services and operations.
// Debug lines tell why.
bool recordError(Error e, ApplicationMap& apps);

}  // namespace ombrexa
