/*
 * Implements the registry: unbounded creation for keys the backend names, and admission of client
 * keys with eviction of a spare application at kMaxApplications. It also admits operation names,
 * trims trace clocks, runs the per-report reset in endInterval, and produces the key's hashed and
 * masked forms. Admission, noteOperationDropped and endInterval share the ApplicationMap flags.
 * noRoomUntilReport and the two once-per-interval log flags are set during an interval and cleared
 * only by endInterval. createApplication and endInterval store the held count in
 * selfMetrics.applicationsHeld.
 */
#include "aggregate/registry.h"

#include <openssl/sha.h>

#include <utility>

#include "core/config.h"
#include "core/log.h"
#include "core/self_metrics.h"

namespace ombrexa {

namespace {

// How many trailing bytes of an API key log lines show.
constexpr size_t kVisibleKeyBytes = 6;

}  // namespace

// Builds a fresh strategy from the whole Config, so it has to run again after Config changes, as
// setUsesTransactions does.
void Application::chooseStrategy() { Strategy = ombrexa::chooseStrategy(Config); }

void Application::setUsesTransactions() {
  Config.usesTransactions = true;
  chooseStrategy();
}

Application newApplication(std::string_view apiKey) {
  Application app;
  app.ApiKey = std::string(apiKey);
  // ApplicationConfig's own defaults are the new application's: Operations and
  // Features present and empty, realtime and transaction details on, errors off.
  app.Config = ApplicationConfig();
  app.chooseStrategy();
  return app;
}

namespace {

void storeApplicationsHeld(const ApplicationMap& apps) {
  selfMetrics.applicationsHeld.store(static_cast<int64_t>(apps.m.size()),
                                     std::memory_order_relaxed);
}

// Both callers reach this only after a failed find, so emplace inserts here. The returned
// reference points into the map node and stays valid until that entry is erased.
Application& createApplication(std::string_view apiKey, ApplicationMap& apps,
                               RegistryClock::time_point now) {
  Application app = newApplication(apiKey);
  app.lastActivity = now;
  logf("Starting to record data for new appplication with key '%s'",
       anonymizeApiKey(apiKey).c_str());
  Application& created = apps.m.emplace(std::string(apiKey), std::move(app)).first->second;
  storeApplicationsHeld(apps);
  return created;
}

// Removes the longest-idle application that may be spared to make room: one
// holding no data for the running interval, without configuration from the
// backend, and seen in one report interval only. A flood is made of keys the
// backend does not know, each sent once; a real application, answered for or
// reporting in several intervals, is only ever forgotten when idle for long.
bool removeOneIdleApplication(ApplicationMap& apps) {
  // Scans every held application. On equal lastActivity the first in key order stays the victim,
  // since only a strictly older entry replaces it.
  auto victim = apps.m.end();
  for (auto it = apps.m.begin(); it != apps.m.end(); ++it) {
    const Application& a = it->second;
    // Active, fetched or multi-interval applications are never candidates. intervalsActive only
    // grows in endInterval, so a key stays a candidate until it has been active in two report
    // intervals.
    if (a.activeThisInterval || a.Config.isFetched || a.intervalsActive > 1) continue;
    if (victim == apps.m.end() || a.lastActivity < victim->second.lastActivity) victim = it;
  }
  if (victim == apps.m.end()) return false;
  apps.m.erase(victim);
  selfMetrics.applicationsForgotten.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

Application& getApplication(std::string_view apiKey, ApplicationMap& apps) {
  auto it = apps.m.find(apiKey);
  if (it != apps.m.end()) return it->second;
  // Stamps lastActivity but, unlike admitApplication, leaves activeThisInterval false, so the new
  // entry can be evicted before it records anything.
  return createApplication(apiKey, apps, RegistryClock::now());
}

Application* admitApplication(std::string_view apiKey, ApplicationMap& apps,
                              RegistryClock::time_point now) {
  auto it = apps.m.find(apiKey);
  Application* app = nullptr;
  if (it != apps.m.end()) {
    app = &it->second;
  } else {
    bool room = apps.m.size() < kMaxApplications;
    // Each removal frees one slot, so at size 64 one success ends the loop. The loop form also
    // copes with a map that getApplication, which is unbounded, pushed past the bound.
    while (!room && !apps.noRoomUntilReport) {
      // Applications only become removable at a report, so one failed search
      // holds until then: a flood of new keys costs one scan per interval.
      if (!removeOneIdleApplication(apps)) apps.noRoomUntilReport = true;
      room = apps.m.size() < kMaxApplications;
    }
    // Every refused item is counted, but the log line is written only until endInterval clears
    // applicationLimitLogged.
    if (!room) {
      selfMetrics.droppedApplicationLimit.fetch_add(1, std::memory_order_relaxed);
      if (!apps.applicationLimitLogged) {
        apps.applicationLimitLogged = true;
        logf(
            "Holding %zu applications, the most allowed: data of new API keys is dropped until "
            "the next report",
            apps.m.size());
      }
      return nullptr;
    }
    app = &createApplication(apiKey, apps, now);
  }
  // Known and new keys are both stamped, so an admitted application cannot be evicted before the
  // next endInterval.
  app->lastActivity = now;
  app->activeThisInterval = true;
  return app;
}

void noteOperationDropped(Application& app, ApplicationMap& apps) {
  selfMetrics.droppedOperationLimit.fetch_add(1, std::memory_order_relaxed);
  // The flag lives in the map, so only the first operation drop of the interval, across all
  // applications, is logged.
  if (apps.operationLimitLogged) return;
  apps.operationLimitLogged = true;
  logf(
      "Operation limit reached for application with key '%s' (%zu operations this interval, "
      "%zu in all, %zu operation names known): data of new operation names is dropped until "
      "the next report",
      anonymizeApiKey(app.ApiKey).c_str(), app.operationsThisInterval,
      apps.operationsThisInterval, app.LastProfiles.size());
}

bool admitOperationName(Application& app, ApplicationMap& apps, const std::string& operation) {
  // Below the bound every name passes without a lookup.
  if (app.LastProfiles.size() < kMaxOperationsPerApplication) return true;
  // At the bound only names that already have a clock pass; a new name is counted and may be
  // logged.
  if (app.LastProfiles.count(operation) > 0) return true;
  noteOperationDropped(app, apps);
  return false;
}

void trimTraceClocks(Application& app, const AggregatedMeasurements& current) {
  // A table below the bound is left alone: a real application's operations
  // keep their clocks however rarely they run.
  if (app.LastProfiles.size() < kMaxOperationsPerApplication) return;
  // The cost is the table size times the number of services. A clock is kept if any service in
  // `current` has that operation.
  for (auto it = app.LastProfiles.begin(); it != app.LastProfiles.end();) {
    bool used = false;
    for (const auto& [name, service] : current.Services) {
      if (service.Operations.count(it->first) > 0) {
        used = true;
        break;
      }
    }
    // map::erase returns the following iterator, which keeps the walk valid while removing.
    it = used ? std::next(it) : app.LastProfiles.erase(it);
  }
}

size_t endInterval(ApplicationMap& apps, RegistryClock::time_point now) {
  size_t forgotten = 0;
  for (auto it = apps.m.begin(); it != apps.m.end();) {
    Application& app = it->second;
    // Reset for every application, including those about to be erased.
    app.operationsThisInterval = 0;
    // The comparison is >=, so an entry idle exactly 60 minutes is erased and one idle 59 minutes
    // stays. Activity in the interval just ended always protects it.
    if (!app.activeThisInterval && now - app.lastActivity >= kApplicationIdleLimit) {
      it = apps.m.erase(it);
      ++forgotten;
      continue;
    }
    // Counted only for intervals with activity, and capped at UINT32_MAX instead of wrapping.
    if (app.activeThisInterval && app.intervalsActive < UINT32_MAX) app.intervalsActive++;
    app.activeThisInterval = false;
    ++it;
  }
  if (forgotten > 0) {
    selfMetrics.applicationsForgotten.fetch_add(forgotten, std::memory_order_relaxed);
  }
  apps.operationsThisInterval = 0;
  // Applications that were inactive in the interval just ended have now become candidates, so the
  // next new key may search for a victim again.
  apps.noRoomUntilReport = false;
  apps.applicationLimitLogged = false;
  apps.operationLimitLogged = false;
  storeApplicationsHeld(apps);
  // Held operations restart from zero because the report has moved every aggregate out.
  selfMetrics.operationsHeld.store(0, std::memory_order_relaxed);
  return forgotten;
}

// A miss, including a null Operations map, returns a default-constructed OperationConfig with
// found false.
OperationConfigLookup getOperationConfig(const Application& app, const std::string& operation) {
  OperationConfigLookup r;
  if (app.Config.Operations) {
    auto it = app.Config.Operations->find(operation);
    if (it != app.Config.Operations->end()) {
      r.config = it->second;
      r.found = true;
    }
  }
  return r;
}

const std::string& hashApiKey(Application& app) { return hashApiKey(app, conf.KeyHashAlgorithm); }

const std::string& hashApiKey(Application& app, const std::string& algorithm) {
  // An empty hashedApiKey means nothing is cached. The cache is filled only under sha256, so a
  // call under another name never overwrites it.
  if (!app.hashedApiKey.empty() && app.hashedAlgorithm == algorithm) return app.hashedApiKey;
  // The comparison is exact and case-sensitive, so "SHA256" also gives the raw key. The returned
  // reference is app.ApiKey itself.
  if (algorithm != kKeyHashSha256) return app.ApiKey;  // "none", "" and unknown names
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The 32-byte digest encodes as ten full groups plus two leftover bytes: 43 characters and one
  // '=', 44 in all.
  SHA256(reinterpret_cast<const unsigned char*>(app.ApiKey.data()), app.ApiKey.size(), digest);
  app.hashedApiKey =
      base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
  app.hashedAlgorithm = algorithm;
  return app.hashedApiKey;
}

std::string anonymizeApiKey(std::string_view apiKey) {
  // For "abcdefg", hidden is 1, giving "*bcdefg". Keys of six bytes or fewer, the empty key
  // included, come back whole.
  if (apiKey.size() <= kVisibleKeyBytes) return std::string(apiKey);
  size_t hidden = apiKey.size() - kVisibleKeyBytes;
  std::string out(hidden, '*');
  out.append(apiKey.substr(hidden));
  return out;
}

std::string base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four output characters per started group of three bytes; for two bytes, (2 + 2) / 3 * 4 = 4.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group packs three bytes big-endian into 24 bits and emits four 6-bit digits.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte gives two digits and "==" ("f" becomes "Zg=="). Two leftover bytes give
  // three digits and "=" ("fo" becomes "Zm8=").
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace ombrexa
