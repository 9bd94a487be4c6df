// CSV field quoting (see Csv.h).
#include "base/Csv.h"

namespace base {

// Writes a single CSV field, searching it first for special characters to choose between plain
// copying and quoting; separators and line ends are the caller's task.
bool CsvFieldNeedsQuotes(std::string_view field) {
    return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

void AppendCsvField(std::string_view field, std::string& out) {
    if (!CsvFieldNeedsQuotes(field)) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

}  // namespace base
