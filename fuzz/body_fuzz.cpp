// The JSON body extractor with every body record of the routes: the first byte picks the record, the rest
// is the body. An accepted body is valid JSON, and the record written back as an object and as an array
// reads back the same; a refusal is the route's 400 with the reader's message.
#include "records.hpp"

#include "base/json_reader.hpp"

#include <boost/beast/http/field.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;
using server::service::Request;

Request post(std::string_view body) {
  Request request(http::verb::post, "/route", 11);
  request.set(http::field::content_type, "application/json");
  request.body() = std::string(body);
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz_records::with_record<fuzz_records::BodyRecords>(data[0], [&]<class Record>() {
    auto record = server::service::json_body<Record>(post(body));
    if (!record) {
      fuzz_records::check_refusal(record.error(), "Failed to deserialize the JSON body: ");
      return;
    }
    if (!base::json::parse(body)) __builtin_trap();
    for (const std::string& written :
         {fuzz_records::to_json_object(*record), fuzz_records::to_json_array(*record)}) {
      auto again = server::service::read_record<Record>(written);
      if (!again || !fuzz_records::same_record(*record, *again)) __builtin_trap();
    }
  });
  return 0;
}
