// Helpers for the package tests: zip archives built in memory with libzip.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wordlet_test {

struct Entry {
  std::string name;
  std::string data;
  bool store = false;  // stored instead of deflated
};

// The bytes of a zip archive holding the entries in the given order.
std::string make_zip(const std::vector<Entry>& entries);

// A minimal DOCX: content types, package relationships naming word/document.xml, the document
// and any extra entries.
std::string minimal_docx(const std::string& document_xml, std::vector<Entry> extra = {});

// Wraps body content in a document element declaring the usual prefixes.
std::string document_xml(const std::string& body_inner);

extern const char* const kContentTypes;
extern const char* const kPackageRels;

}  // namespace wordlet_test
