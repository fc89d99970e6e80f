// Answers of the update service decide what is downloaded and run: any text
// gives a record or an error, and an offered release written by the program
// reads back unchanged.
#include "fuzz_support.h"
#include "messages.h"

using namespace brevora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto info = read_update_info_json(text)) {
    auto again = read_update_info_json(write_update_info(*info));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *info);
  }
  (void)read_update_check_response(text);
  (void)read_api_error_response(text);
  (void)read_update_report_response(text);
  return 0;
}
