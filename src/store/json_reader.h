// The strict reader behind parse_mapping_list and parse_config.
//
// Users and support have long known this product's import messages, such as
// "missing field `trigger` at line 3 column 5" or "invalid type: integer `1`,
// expected a boolean at line 1 column 52", so the reader reproduces exactly
// those texts and positions: lines count from 1, columns count the bytes
// before the point of detection on its line. No general-purpose JSON library
// reports errors in this form, hence a reader of our own.
#pragma once

#include <string_view>
#include <vector>

#include "config.h"
#include "result.h"

namespace brevora {

Result<std::vector<Mapping>> read_mapping_list_json(std::string_view text);
Result<Config> read_config_json(std::string_view text);

}  // namespace brevora
