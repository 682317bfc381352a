#include "aggregate/registry.h"

#include <openssl/sha.h>

#include <utility>

#include "core/config.h"
#include "core/log.h"

namespace ombrexa {

namespace {

// How many trailing bytes of an API key log lines show.
constexpr size_t kVisibleKeyBytes = 6;

}  // namespace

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

Application& getApplication(std::string_view apiKey, ApplicationMap& apps) {
  auto it = apps.m.find(apiKey);
  if (it != apps.m.end()) return it->second;
  Application app = newApplication(apiKey);
  logf("Starting to record data for new appplication with key '%s'",
       anonymizeApiKey(apiKey).c_str());
  return apps.m.emplace(std::string(apiKey), std::move(app)).first->second;
}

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
  if (!app.hashedApiKey.empty() && app.hashedAlgorithm == algorithm) return app.hashedApiKey;
  if (algorithm != kKeyHashSha256) return app.ApiKey;  // "none", "" and unknown names
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(app.ApiKey.data()), app.ApiKey.size(), digest);
  app.hashedApiKey =
      base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
  app.hashedAlgorithm = algorithm;
  return app.hashedApiKey;
}

std::string anonymizeApiKey(std::string_view apiKey) {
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
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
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
