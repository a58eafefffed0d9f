// The text of a document file for ingestion, chosen by its file-name extension: DOCX and PDF
// through the project's Markdown converters (with a minimum of content), presentations and
// spreadsheets through the office reader (office_markdown.h), HTML through html_to_markdown,
// CSV as it is.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace qel::vector_db {

// The text after the last "." of the file name, ASCII-lower-cased (empty for a name ending in
// "."); "Extension (i.e. .pdf) is required!" when the name has no "." other than a leading one.
Result<std::string> lowercase_extension(const std::filesystem::path& path);

// True for "pdf" and "docx" in any letter case.
bool is_ocr_capable(const std::filesystem::path& path);

// The document's text, trimmed. "Extension invalid: {ext}" for an extension no reader takes;
// "Markdown extraction produced too little content for {path}" for a DOCX or PDF with fewer than
// 20 characters that are not white space.
Result<std::string> extract_document_text(const std::filesystem::path& path);

}  // namespace qel::vector_db
