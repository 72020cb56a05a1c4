// The shared-record formats read and write their JSON through the JSON layer; these are the
// names they use from it.
#pragma once

#include "base/json/json.h"
#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace vostrelle::sharing::sync::models {

using json::dumpJson;
using json::Json;
using json::JsonDefaults;
using json::JsonPlace;
using json::JsonRecordReader;
using json::JsonRecordWriter;
using json::JsonText;
using json::listOf;
using json::nested;
using json::parseJson;
using json::readBool;
using json::readDouble;
using json::readInt32;
using json::readInt64;
using json::readList;
using json::readText;
using json::readTexts;
using json::recordsToJson;
using json::UnknownKeys;

}  // namespace vostrelle::sharing::sync::models
