/*
 * Builds the load run's client payloads ahead of time. buildMeasurementPool draws each datagram's
 * fields from a seeded xorshift64* stream and formats them into a stack buffer. It appends the
 * datagram to one shared string and records its offset, length, wall time and CLI flag in parallel
 * vectors. TraceMessages renders the constant span list once in its constructor, and render only
 * formats the per-message header before appending that cached tail.
 */
#include "payloads.h"

#include <cstdio>
#include <stdexcept>

namespace ombrexa::load {

const char* const kApiKeys[kNumApiKeys] = {
    "5f2b8c1e9a7d4e03b6c1f0a2d9e8b7c4",
    "a91c3e5f7b2d4068c8e0f1a3b5d7e9c2",
    "0d4e6f8a1b3c5e7092b4d6f8a0c2e4f6",
};

namespace {

constexpr size_t kNumOps = 50;
constexpr size_t kFirstCliOp = 45;  // operations from here on are CLI jobs
// The op index selects from this table directly, so its order shapes the bytes produced for a
// seed. Indexes 45..49 are the CLI jobs.
const char* const kOps[kNumOps] = {
    "/", "/cart", "/cart/add", "/cart/remove", "/checkout",
    "/checkout/payment", "/checkout/confirm", "/login", "/logout", "/register",
    "/account", "/account/orders", "/account/settings", "/search", "/product/view",
    "/product/reviews", "/category/list", "/api/v1/products", "/api/v1/orders", "/api/v1/users/me",
    "/api/v1/cart", "/api/v1/inventory", "/api/v2/search", "/admin", "/admin/dashboard",
    "/admin/orders/export", "/blog", "/blog/post", "/feed.xml", "/sitemap.xml",
    "/healthz", "/static/asset", "/newsletter/subscribe", "/contact", "/wishlist",
    "/compare", "/promo/apply", "/shipping/estimate", "/tracking", "/returns",
    "ProductController::showAction", "CartController::addAction",
    "OrderController::listAction", "UserController::profileAction",
    "SearchController::indexAction", "cron:reindex", "queue:mail",
    "queue:thumbnails", "import:catalog", "report:daily",
};

// Longest datagram the generator writes; the daemon reads 1024-byte buffers.
constexpr int kMaxDatagramBytes = 200;

uint64_t nextRandom(uint64_t& s) {  // xorshift64*
  uint64_t x = s;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  s = x;
  return x * 0x2545F4914F6CDD1DULL;
}

}  // namespace

MeasurementPool buildMeasurementPool(size_t n, uint64_t seed) {
  // Zero is replaced by a fixed nonzero seed, since xorshift never leaves the all-zero state.
  uint64_t s = seed != 0 ? seed : 0x9E3779B97F4A7C15ULL;
  MeasurementPool p;
  // The data reservation is a rough estimate, while the index vectors get exactly n entries.
  p.data.reserve(n * 140);
  p.off.reserve(n);
  p.len.reserve(n);
  p.wt.reserve(n);
  p.cli.reserve(n);
  char buf[kMaxDatagramBytes];
  for (size_t i = 0; i < n; ++i) {
    // Same draw order as the reference sender, so equal seeds give equal bytes.
    unsigned key = static_cast<unsigned>(nextRandom(s) % kNumApiKeys);
    unsigned op = static_cast<unsigned>(nextRandom(s) % kNumOps);
    // wt = 1 + r mod 5000 gives 1..5000. mem = 1 MiB + r mod 63 MiB gives 1048576..67108863. err
    // is true when r mod 100 is 0 or 1, about 2 %.
    unsigned wt = 1 + static_cast<unsigned>(nextRandom(s) % 5000);
    unsigned long mem = 1048576UL + static_cast<unsigned long>(nextRandom(s) % (63UL * 1048576UL));
    bool err = nextRandom(s) % 100 < 2;
    bool cli = op >= kFirstCliOp;
    int w = std::snprintf(buf, sizeof buf,
                          "{\"apiKey\":\"%s\",\"op\":\"%s\",\"ot\":%d,\"wt\":%u,\"mem\":%lu,"
                          "\"err\":%s,\"service\":\"%s\"}",
                          kApiKeys[key], kOps[op], cli ? 2 : 1, wt, mem, err ? "true" : "false",
                          cli ? "cli" : "web");
    // snprintf returns the length it would have written, so a w of 200 or more means the datagram
    // was cut off.
    if (w <= 0 || w >= kMaxDatagramBytes) throw std::logic_error("measurement payload too long");
    p.off.push_back(static_cast<uint32_t>(p.data.size()));
    p.len.push_back(static_cast<uint16_t>(w));
    p.wt.push_back(wt);
    p.cli.push_back(cli ? 1 : 0);
    p.data.append(buf, static_cast<size_t>(w));
  }
  return p;
}

TraceMessages::TraceMessages() {
  std::string& o = spans_;
  char buf[512];
  o = ", \"spans\": [{\"n\": \"php\", \"b\": [0], \"e\": [250000], \"a\": {\"php\": \"8.2.1\", "
      "\"xhpv\": \"1.5.0\", \"mem\": \"2097152\"}, \"i\": 1}";
  for (int i = 2; i <= 30; ++i) {
    // Child spans start 2000 us apart and last 1500 us. Span 2 runs 1000..2500 and span 30 runs
    // 57000..58500, all inside the root's 0..250000.
    int b = 1000 + 2000 * (i - 2);
    int e = b + 1500;
    if (i <= 11) {  // ten SQL statements of about 150 bytes
      std::snprintf(buf, sizeof buf,
                    ", {\"n\": \"sql.pdo\", \"a\": {\"sql\": \"SELECT p.id, p.name, p.price FROM "
                    "products p JOIN stock s ON s.pid = p.id WHERE p.category = %d AND p.name "
                    "LIKE 'shoe%%' AND s.qty > 5 ORDER BY p.price LIMIT 20\"}, \"b\": [%d], "
                    "\"e\": [%d], \"i\": %d}",
                    i - 2, b, e, i);
    } else if (i <= 16) {  // five outgoing HTTP calls
      // i = 12..16 gives page 10..14.
      std::snprintf(buf, sizeof buf,
                    ", {\"n\": \"http.curl\", \"a\": {\"url\": \"https://api.example.com/v1/items/"
                    "0?token=s3cret&page=%d\", \"method\": \"GET\"}, \"b\": [%d], \"e\": [%d], "
                    "\"i\": %d}",
                    10 + i - 12, b, e, i);
    } else {  // fourteen plain spans
      std::snprintf(buf, sizeof buf, ", {\"n\": \"php.func%d\", \"b\": [%d], \"e\": [%d], \"i\": %d}",
                    i - 2, b, e, i);
    }
    o += buf;
  }
  // Closes the spans array, the payload object and the outer message that render's header leaves
  // open.
  o += "]}}";
}

void TraceMessages::render(uint64_t id, std::string& out) const {
  char head[160];
  // Example: id 21 gives k 20, key index 20 mod 3 = 2 and tx /shop/0. Id 0 is treated like id 1.
  uint64_t k = id == 0 ? 0 : id - 1;
  int w = std::snprintf(head, sizeof head,
                        "{\"type\": \"trace\", \"payload\": {\"id\": %llu, \"apiKey\": \"%s\", "
                        "\"tx\": \"/shop/%d\"",
                        static_cast<unsigned long long>(id), kApiKeys[k % kNumApiKeys],
                        static_cast<int>(k % kNumOperations));
  // assign replaces out's previous contents, so one string can be reused across messages.
  out.assign(head, static_cast<size_t>(w));
  out += spans_;
}

}  // namespace ombrexa::load
