#include "document-page-renderer/tests/peer_suite.h"

namespace document_page_renderer::peer {

std::string office_in(const std::filesystem::path& dir, const std::filesystem::path& profile) {
  return "cd '" + dir.string() + "' && timeout 300 soffice --headless --norestore -env:UserInstallation=file://" +
         profile.string();
}

std::optional<long> pdf_pages(const std::filesystem::path& pdf) {
  const std::string info = pdf.string() + ".info";
  if (run("pdfinfo '" + pdf.string() + "' > '" + info + "' 2>/dev/null") != 0) return std::nullopt;
  const std::string text = read_file(info);
  const size_t at = text.find("Pages:");
  if (at == std::string::npos) return std::nullopt;
  return std::stol(text.substr(at + 6));
}

}  // namespace document_page_renderer::peer
