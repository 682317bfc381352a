#include "payloads.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <numeric>
#include <set>

namespace ombrexa::load {
namespace {

namespace json = boost::json;

TEST(MeasurementPool, SameBytesAsTheReferenceSenderForSeedOne) {
  // The load figures are compared with runs of the reference sender: the pool
  // must stay byte for byte what it sends for the same seed.
  MeasurementPool p = buildMeasurementPool(65536, 1);
  EXPECT_EQ(p.at(0),
            R"({"apiKey":"a91c3e5f7b2d4068c8e0f1a3b5d7e9c2","op":"/api/v1/products","ot":1,)"
            R"("wt":104,"mem":35324317,"err":false,"service":"web"})");
  EXPECT_EQ(std::accumulate(p.wt.begin(), p.wt.end(), uint64_t{0}), 163673185u);
  EXPECT_EQ(p.data.size(), 8251658u);
}

TEST(MeasurementPool, EveryDatagramCarriesTheCountedWallTimeAndService) {
  // The runner proves zero loss by comparing these sums with the reports, so
  // what is counted must be what the datagram says.
  MeasurementPool p = buildMeasurementPool(5000, 42);
  ASSERT_EQ(p.size(), 5000u);
  size_t errors = 0, cli = 0;
  std::set<std::string> keys;
  for (size_t i = 0; i < p.size(); ++i) {
    ASSERT_LT(p.at(i).size(), 1024u) << i;
    json::object o = json::parse(p.at(i)).as_object();
    EXPECT_EQ(o.at("wt").as_int64(), static_cast<int64_t>(p.wt[i])) << p.at(i);
    EXPECT_GE(p.wt[i], 1u);
    EXPECT_LE(p.wt[i], 5000u);
    EXPECT_EQ(o.at("service").as_string() == "cli", p.cli[i] == 1) << p.at(i);
    EXPECT_EQ(o.at("ot").as_int64(), p.cli[i] ? 2 : 1);
    errors += o.at("err").as_bool();
    cli += p.cli[i];
    keys.insert(std::string(o.at("apiKey").as_string()));
  }
  EXPECT_EQ(keys.size(), kNumApiKeys);
  EXPECT_GT(errors, 50u);  // about 2 %
  EXPECT_LT(errors, 150u);
  EXPECT_GT(cli, 350u);  // 5 of 50 operations
  EXPECT_LT(cli, 650u);
}

TEST(TraceMessages, KeyAndOperationCycleWithTheId) {
  TraceMessages m;
  std::string msg;
  struct Case {
    uint64_t id;
    size_t key;
    const char* tx;
  };
  for (const Case& c : {Case{1, 0, "/shop/0"}, Case{2, 1, "/shop/1"}, Case{3, 2, "/shop/2"},
                        Case{4, 0, "/shop/3"}, Case{21, 2, "/shop/0"}, Case{60, 2, "/shop/19"},
                        Case{61, 0, "/shop/0"}}) {
    m.render(c.id, msg);
    json::object o = json::parse(msg).as_object();
    EXPECT_EQ(std::string(o.at("type").as_string()), "trace");
    json::object p = o.at("payload").as_object();
    EXPECT_EQ(p.at("id").as_int64(), static_cast<int64_t>(c.id));
    EXPECT_EQ(std::string(p.at("apiKey").as_string()), kApiKeys[c.key]) << c.id;
    EXPECT_EQ(std::string(p.at("tx").as_string()), c.tx) << c.id;
  }
}

TEST(TraceMessages, ShapeOfARealTrace) {
  TraceMessages m;
  std::string msg;
  m.render(1, msg);
  EXPECT_EQ(msg.size(), 4058u);
  json::array spans =
      json::parse(msg).as_object().at("payload").as_object().at("spans").as_array();
  ASSERT_EQ(spans.size(), 30u);
  // The daemon takes the request's wall time from the root span's first end.
  EXPECT_EQ(spans[0].as_object().at("e").as_array()[0].as_int64() / 1000,
            static_cast<int64_t>(TraceMessages::kWallTimeMs));
  size_t sql = 0, http = 0;
  for (const json::value& v : spans) {
    const json::object& s = v.as_object();
    if (s.at("n").as_string() == "sql.pdo") {
      ++sql;
      EXPECT_GT(s.at("a").as_object().at("sql").as_string().size(), 140u);
    }
    if (s.at("n").as_string() == "http.curl") ++http;
  }
  EXPECT_EQ(sql, 10u);
  EXPECT_EQ(http, 5u);
}

}  // namespace
}  // namespace ombrexa::load
