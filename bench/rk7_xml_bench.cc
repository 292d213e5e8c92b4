// Reading an open-order list: parse a windows-1251 GetOrderList reply into the tree and build
// the order rows, against expat's bare parse of the same bytes as the reference.
//
// Arguments are the reply size in KiB. Counters: rows per reply and the tree's peak memory
// as a multiple of the reply size (tree_x).
#include <benchmark/benchmark.h>
#include <expat.h>

#include <map>
#include <random>
#include <string>

#include "base/cp1251.h"
#include "rk7/order.h"
#include "rk7/order_testing.h"
#include "rk7/xml.h"

namespace {

using tavrix::rk7::NodePtr;

// A GetOrderList reply of about `kib` KiB as RK7 sends it: windows-1251, one visit per order,
// Cyrillic order names, reservation stamps on every third order.
std::string MakeReply(size_t kib) {
  static const char* const kNames[] = {"Стол 12 — Иванов", "Бронь: Петрова Анна", "Банкет «Юбилей»",
                                       "Терраса №4", "Зал Ёлка"};
  std::mt19937_64 rng(kib);
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n"
      "<RK7QueryResult ServerVersion=\"7.6.5.320\" XmlVersion=\"246\" NetName=\"RK7SRV\" "
      "Status=\"Ok\" CMD=\"GetOrderList\" ErrorText=\"\" DateTime=\"2024-03-01T19:30:00\" "
      "WorkTime=\"0\" Processed=\"1\">\n";
  const size_t target = kib * 1024;
  for (int v = 1; doc.size() < target; ++v) {
    uint64_t r = rng();
    std::string guid =
        fmt::format("{{{:08X}-{:04X}-{:04X}-{:04X}-{:012X}}}", r >> 32, (r >> 16) & 0xFFFF,
                    r & 0xFFFF, v & 0xFFFF, rng() & 0xFFFFFFFFFFFFULL);
    doc += fmt::format(
        "  <Visit VisitID=\"{}\" Guid=\"{}\" Finished=\"0\" GuestsCount=\"{}\">\n"
        "    <Guests><Guest GuestLabel=\"1\"/></Guests>\n    <Orders>\n",
        100000 + v, guid, 1 + r % 8);
    long sum = static_cast<long>(r % 500000);
    doc += fmt::format(
        "      <Order OrderID=\"1\" OrderName=\"{}\" Version=\"{}\" Crc32=\"{}\" guid=\"{}\" "
        "TableID=\"{}\" TableCode=\"{}\" OrderCategoryId=\"1\" OrderCategoryCode=\"1\" "
        "OrderTypeId=\"1\" OrderTypeCode=\"1\" WaiterID=\"{}\" WaiterCode=\"{}\" "
        "OrderSum=\"{}.{:02}\" ToPaySum=\"{}.{:02}\" PriceListSum=\"{}.00\" TotalPieces=\"{}\" "
        "Finished=\"0\" Bill=\"{}\" Dessert=\"0\" CreateTime=\"2024-03-01T19:{:02}:{:02}\" "
        "StartService=\"2024-03-01T19:{:02}:00\" reserve=\"{}\" "
        "duration=\"1899-12-30T02:00:00\">\n",
        kNames[r % 5], r % 9, r & 0xFFFFFFFF, guid, 1000 + r % 60, 1 + r % 60, 2000 + r % 30,
        r % 30, sum / 100, sum % 100, sum / 100, sum % 100, sum / 90, r % 12, r % 2, r % 60,
        (r >> 8) % 60, (r >> 16) % 60, v % 3 == 0 ? 1 : 0);
    if (v % 3 == 0) {
      doc += fmt::format(
          "        <ExternalID ExtSource=\"posReserveRef\" ExtID=\"res-{:016x}\"/>\n"
          "        <ExternalID ExtSource=\"reservationCode\" ExtID=\"PL-{:06}\"/>\n",
          rng(), v);
    }
    doc += "      </Order>\n    </Orders>\n  </Visit>\n";
  }
  doc += "</RK7QueryResult>\n";
  return *tavrix::cp1251::Encode(doc);
}

const std::string& Reply(size_t kib) {
  static std::map<size_t, std::string> cache;
  auto it = cache.find(kib);
  if (it == cache.end()) it = cache.emplace(kib, MakeReply(kib)).first;
  return it->second;
}

int XMLCALL Cp1251Encoding(void*, const XML_Char* name, XML_Encoding* info) {
  if (std::string_view(name) != "windows-1251") return XML_STATUS_ERROR;
  for (int i = 0; i < 256; ++i) info->map[i] = static_cast<int>(tavrix::cp1251::DecodeByte(i));
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoChars(void*, const XML_Char*, int) {}

void BM_ExpatBare(benchmark::State& state) {
  const std::string& doc = Reply(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate("windows-1251");
    XML_SetUnknownEncodingHandler(p, &Cp1251Encoding, nullptr);
    XML_SetElementHandler(p, &NoStart, &NoEnd);
    XML_SetCharacterDataHandler(p, &NoChars);
    if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK) {
      state.SkipWithError("expat failed");
    }
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_OrderList(benchmark::State& state) {
  const std::string& doc = Reply(static_cast<size_t>(state.range(0)));
  size_t rows = 0, tree_bytes = 0;
  for (auto _ : state) {
    auto root = tavrix::rk7::ParseXMLMeasured(doc, &tree_bytes);
    if (!root) {
      state.SkipWithError(root.error().text().c_str());
      break;
    }
    auto summaries = tavrix::rk7::OrderSummariesFromNode(**root);
    rows = summaries.size();
    benchmark::DoNotOptimize(summaries);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["tree_x"] = static_cast<double>(tree_bytes) / static_cast<double>(doc.size());
}

BENCHMARK(BM_ExpatBare)->Arg(100)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderList)->Arg(100)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
