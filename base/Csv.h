// CSV fields as RFC 4180 writes them: a field holding a comma, a double
// quote, a carriage return or a line feed goes in double quotes with each
// double quote doubled; any other field is copied byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace base {

bool CsvFieldNeedsQuotes(std::string_view field);
void AppendCsvField(std::string_view field, std::string& out);

}  // namespace base
