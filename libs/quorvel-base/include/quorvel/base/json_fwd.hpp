#pragma once
// The JSON names a header needs when it only declares records: a record's field table is declared
// as `static const json::Record& json_record();` and defined, with json.hpp, in its source file.
namespace quorvel::base::json {

class Record;

}  // namespace quorvel::base::json
