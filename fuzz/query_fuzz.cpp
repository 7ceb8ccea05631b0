// The query-string extractor with every query record of the routes: the first byte picks the record, the
// rest is the query. An accepted record written back as a query reads back the same; a refusal is the
// route's 400 with a message.
#include "records.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;
using server::service::Request;

Request get(std::string_view query) {
  return Request(http::verb::get, "/route?" + std::string(query), 11);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view query(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz_records::with_record<fuzz_records::QueryRecords>(data[0], [&]<class Record>() {
    auto record = server::service::query<Record>(get(query));
    if (!record) {
      fuzz_records::check_refusal(record.error(), "Failed to deserialize query string: ");
      return;
    }
    auto again = server::service::query<Record>(get(fuzz_records::to_query(*record)));
    if (!again || !fuzz_records::same_record(*record, *again)) __builtin_trap();
  });
  return 0;
}
