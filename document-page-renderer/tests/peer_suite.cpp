/*
 * Drives LibreOffice, pdfinfo, zcat, man and pydoc through shell command lines and gathers their
 * results from files on disk. machine_texts first fills its folder with sources, keeping the
 * quoted input names in step with the entries it returns, then hands the names to two soffice runs
 * started through office_in. A tool or folder absent from the machine shortens the list.
 */
#include "document-page-renderer/tests/peer_suite.h"

#include <algorithm>

namespace document_page_renderer::peer {

namespace fs = std::filesystem;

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
  // The 6 is the length of "Pages:"; stol skips the blanks after it, so "Pages:   12" gives 12.
  return std::stol(text.substr(at + 6));
}

std::vector<MachineText> machine_texts(const fs::path& d, const fs::path& profile, size_t max_changelogs) {
  std::vector<MachineText> out;
  fs::create_directories(d);
  std::error_code ec;
  std::vector<fs::path> changelogs, pages, templates;
  // With the error code passed, a missing folder gives the end iterator and the loop runs zero
  // times.
  for (const auto& doc : fs::directory_iterator("/usr/share/doc", ec)) {
    const fs::path log = doc.path() / "changelog.Debian.gz";
    if (fs::is_regular_file(log, ec)) changelogs.push_back(log);
  }
  for (const char* page : {"/usr/share/man/man1/tar.1.gz", "/usr/share/man/man1/gzip.1.gz",
                           "/usr/share/man/man1/pandoc.1.gz", "/usr/share/man/man1/qpdf.1.gz",
                           "/usr/share/man/man1/pdftotext.1.gz", "/usr/share/man/man5/crontab.5.gz"})
    if (fs::is_regular_file(page, ec)) pages.emplace_back(page);
  for (const auto& t : fs::recursive_directory_iterator("/usr/lib/libreoffice/share/template/common", ec)) {
    if (t.path().extension() == ".ott" && t.path().string().find("/wizard/") == std::string::npos)
      templates.push_back(t.path());
  }
  // Directory order is unspecified, so sorting before the cut keeps the choice the same from run
  // to run.
  std::sort(changelogs.begin(), changelogs.end());
  if (changelogs.size() > max_changelogs) changelogs.resize(max_changelogs);
  std::sort(templates.begin(), templates.end());
  std::string inputs;
  for (const auto& log : changelogs) {
    const std::string name = "changelog-" + log.parent_path().filename().string();
    // The pipeline's status is head's, so zcat being cut short after 150 lines is no failure.
    if (run("zcat '" + log.string() + "' | head -n 150 > '" + (d / (name + ".txt")).string() + "'") == 0) {
      inputs += " '" + name + ".txt'";
      out.push_back({name, "changelog"});
    }
  }
  for (const auto& page : pages) {
    const std::string name = "man-" + page.stem().stem().string();
    if (run("MANWIDTH=80 man -l '" + page.string() + "' 2>/dev/null | col -b > '" + (d / (name + ".txt")).string() +
            "'") == 0) {
      inputs += " '" + name + ".txt'";
      out.push_back({name, "man"});
    }
  }
  // Python's own documentation of a few modules as pydoc writes it: pages laid out in
  // tables nested in tables.
  for (const char* module : {"textwrap", "json", "shlex"}) {
    if (run("cd '" + d.string() + "' && " + pagelet_test::kSystemPython + " -m pydoc -w " + module + " >/dev/null 2>&1") ==
            0 &&
        fs::exists(d / (std::string(module) + ".html"))) {
      inputs += " '" + std::string(module) + ".html'";
      out.push_back({module, "pydoc"});
    }
  }
  for (const auto& t : templates) {
    fs::copy_file(t, d / t.filename(), fs::copy_options::overwrite_existing, ec);
    inputs += " '" + t.filename().string() + "'";
    out.push_back({t.stem().string(), "template"});
  }
  if (inputs.empty() || !have_tool("soffice")) return {};
  const std::string office = office_in(d, profile);
  // Neither run's status is looked at: a returned entry means its source was prepared, not that
  // its DOCX or PDF exists.
  run(office + " --convert-to docx:'MS Word 2007 XML' --outdir office" + inputs + " >/dev/null 2>&1");
  run(office + " --convert-to pdf --outdir office" + inputs + " >/dev/null 2>&1");
  return out;
}

}  // namespace document_page_renderer::peer
