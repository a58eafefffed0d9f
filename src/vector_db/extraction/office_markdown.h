// Presentations and spreadsheets as Markdown: a "## Slide N" section per slide with its text
// paragraphs, a "## {sheet name}" section per sheet with its cells as a table (the first row as
// the header). pptx/pptm/xlsx/xlsm are read as packages (the DOCX reader's package limits apply);
// ppt and xls through Debian's catdoc tools (catppt, xls2csv) as child processes with a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace qel::vector_db {

struct OfficeReaderOptions {
  std::chrono::milliseconds tool_time_limit{60000};  // catppt / xls2csv
  size_t max_tool_output = 64u << 20;                // bytes of their standard output
};

Result<std::string> presentation_to_markdown(const std::filesystem::path& path, const OfficeReaderOptions& options = {});
Result<std::string> spreadsheet_to_markdown(const std::filesystem::path& path, const OfficeReaderOptions& options = {});

// Rows of cells as a Markdown table; "|" escaped, line breaks inside a cell made spaces.
std::string markdown_table(const std::vector<std::vector<std::string>>& rows);

}  // namespace qel::vector_db
