// Cost of summarising one SQL statement, as trace preparation does for every SQL span
// of a kept trace: a typical ~300-byte SELECT with a WHERE clause and an IN list.
#include <benchmark/benchmark.h>

#include <string>

#include "sql/parser.h"

namespace {

const std::string kSelect =
    "SELECT o.id, o.customer_id, o.status, o.total_amount, o.created_at "
    "FROM orders o JOIN customers c ON c.id = o.customer_id "
    "WHERE o.status IN (1, 2, 3, 5, 8, 13) AND c.country = 'DE' "
    "AND o.created_at > '2024-01-01 00:00:00' AND o.total_amount >= 100.50 "
    "ORDER BY o.created_at DESC LIMIT 50";

void run(benchmark::State& state, bool stopOnTable, bool avoidSkips) {
  for (auto _ : state) {
    ombrexa::sql::Parser p(kSelect);
    p.StopOnTable = stopOnTable;
    p.AvoidSkips = avoidSkips;
    ombrexa::sql::ParseResult r = p.Parse();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kSelect.size()));
  state.SetLabel(std::to_string(kSelect.size()) + " bytes");
}

void BM_ParseSelect(benchmark::State& state) { run(state, false, false); }
void BM_ParseSelectStopOnTable(benchmark::State& state) { run(state, true, false); }
void BM_ParseSelectAvoidSkips(benchmark::State& state) { run(state, false, true); }

BENCHMARK(BM_ParseSelect);
BENCHMARK(BM_ParseSelectStopOnTable);
BENCHMARK(BM_ParseSelectAvoidSkips);

}  // namespace
