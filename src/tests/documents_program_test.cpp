// Documents through the real qel-tarvel-headless program: the first ingestion fetches the
// embedding model from the model-hub stand-in (download_state_changed of kind embeddingModel),
// ingestion stages per mode, rows stored once when a document is ingested again, the listing,
// a chat turn answering from the stored chunks, and deletion; then the first ingestion of each
// converted format (HTML, DOCX made by pandoc, PDF made by reportlab) on a fresh program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>

#include "src/db/main_database.h"
#include "src/tests/document_hub_fixture.h"
#include "src/tests/model_program_fixture.h"
#include "src/vector_db/text_splitter.h"
#include "src/vector_db/vector_store.h"
#include "testing/file_bytes.h"
#include "testing/processes.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCsv =
    "city,country,river\nVienna,Austria,Danube\nParis,France,Seine\nLondon,United Kingdom,Thames\n"
    "Prague,Czechia,Vltava\nBudapest,Hungary,Danube\n";
constexpr uint32_t kChunkSize = 60;

class DocumentsProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    hub_ = testing::start_document_hub(root_);
    ASSERT_NE(hub_, nullptr);
    fs::create_directories(root_ / "docs");
    std::ofstream(root_ / "docs" / "table.csv") << kCsv;
    std::ofstream(root_ / "docs" / "notes.html")
        << "<html><body><h1>Travel notes</h1><p>The night train leaves at nine.</p></body></html>";
    std::ofstream(root_ / "docs" / "notes.txt") << "plain text is not taken";
    std::ofstream(root_ / "docs" / "guide.md") << "# Guide\n\nA document written for the converters to read back.\n";
  }
  void TearDown() override {
    program_.reset();
    hub_.reset();
    ModelProgramFixture::TearDown();
  }
  Json ingest(const std::string& name, std::optional<std::string> mode = std::nullopt) {
    Json args{{"docPath", (root_ / "docs" / name).string()}, {"maxChunkSize", kChunkSize}};
    if (mode) args["mode"] = *mode;
    return call("ingest_document", args);
  }
  // The stage events of one file, as "stage" or "stage: message".
  std::vector<std::string> stages(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : program_->events("document_ingestion_stage")) {
      if (e["fileName"] != name) continue;
      out.push_back(e["stage"].get<std::string>() + (e["message"].is_string() ? ": " + e["message"].get<std::string>() : ""));
    }
    return out;
  }

  // The document store of the finished program's main database.
  VectorDB stored_documents() {
    auto db = open_main_database(root_ / "data" / "backend" / "main_db");
    EXPECT_TRUE(db.ok()) << db.error().message;
    auto state = std::make_shared<DatabaseState>();
    if (db.ok()) **state->write() = *db;
    return VectorDB{state, root_ / "model"};
  }

  std::unique_ptr<qel::testing::FakeModelHub> hub_;
};

TEST_F(DocumentsProgram, IngestListSearchAndDelete) {
  prepare_stand_in_model();
  start_with_model(Json::array({{{"content", "The rivers are listed."}}}), 16384,
                   {{"QEL_MODEL_HUB_URL", hub_->base_url()}});

  // The first ingestion fetches the model; the second replaces the document's rows.
  ASSERT_EQ(ingest("table.csv"), Json()) << log();
  const auto downloads = program_->events("download_state_changed");
  ASSERT_FALSE(downloads.empty());
  for (const auto& d : downloads) EXPECT_EQ(d["kind"], "embeddingModel") << d.dump();
  EXPECT_EQ(downloads.back()["status"], "completed");
  EXPECT_EQ(downloads.front()["modelId"], "nomic-ai/nomic-embed-text-v1.5");
  ASSERT_EQ(ingest("table.csv", "text_only"), Json());
  EXPECT_EQ(program_->events("download_state_changed").size(), downloads.size());  // fetched once
  EXPECT_EQ(stages("table.csv"), (std::vector<std::string>{"queued_fast", "running_fast", "fast_ready", "completed",
                                                           "queued_fast", "running_fast", "completed"}));
  std::vector<std::string> modes;
  for (const auto& e : program_->events("document_ingestion_stage"))
    if (e["fileName"] == "table.csv") modes.push_back(e["mode"]);
  EXPECT_EQ(modes, (std::vector<std::string>{"hybrid", "hybrid", "hybrid", "hybrid", "text_only", "text_only", "text_only"}));

  ASSERT_EQ(ingest("notes.html", "text_only"), Json());
  EXPECT_EQ(ingest("notes.txt"),
            (Json{{"rejected", {{"error", "Error inserting document: Extension invalid: txt"}}}}));
  EXPECT_EQ(stages("notes.txt"),
            (std::vector<std::string>{"queued_fast", "running_fast", "failed: Extension invalid: txt"}));
  EXPECT_EQ(program_->events("document_ingestion_failed").back(),
            (Json{{"fileName", "notes.txt"}, {"stage", "failed"}, {"mode", "hybrid"}, {"message", "Extension invalid: txt"}}));

  Json names = call("get_document_names");
  ASSERT_TRUE(names.is_array()) << names.dump();
  std::vector<std::string> listed = names.get<std::vector<std::string>>();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"notes.html", "table.csv"}));

  // A chat turn about the table retrieves its chunks.
  Json thread = call("new_thread");
  thread["files"] = Json::array({"table.csv"});
  ASSERT_EQ(call("update_thread", {{"thread", thread}}), Json());
  ASSERT_EQ(call("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "Which rivers are there?"},
                                         {"withDocuments", {{"taggedFiles", {"table.csv"}}}}}),
            kDone)
      << log();
  ASSERT_EQ(chat_requests().size(), 1u);
  const std::string asked = chat_requests()[0]["messages"].back()["content"].get<std::string>();
  EXPECT_NE(asked.find("Context: "), std::string::npos) << asked;
  EXPECT_NE(asked.find("Danube"), std::string::npos) << asked;

  EXPECT_EQ(call("delete_document", {{"docPath", (root_ / "elsewhere" / "table.csv").string()}}), Json());
  names = call("get_document_names");
  EXPECT_EQ(std::count(names.begin(), names.end(), Json("table.csv")), 0) << names.dump();
  EXPECT_EQ(call("delete_document", {{"docPath", "/docs/.."}}),
            (Json{{"rejected", "delete_document error: should have a filename"}}));
  Json logs = call("get_logs");
  ASSERT_TRUE(logs.is_string());
  EXPECT_NE(logs.get<std::string>().find("ingest_document"), std::string::npos);
  EXPECT_NE(logs.get<std::string>().find("\"source\":\"delete_document\""), std::string::npos);
  EXPECT_EQ(program_->finish(), std::optional<int>(0));

  // The table's rows were stored once: one set of chunks, then deleted; the notes' rows stay.
  const VectorDB store = stored_documents();
  EXPECT_EQ(vector_db::count_document_chunks(store, "table.csv").value(), 0u);
  const size_t notes = vector_db::count_document_chunks(store, "notes.html").value();
  EXPECT_GE(notes, 1u);
}

TEST_F(DocumentsProgram, RepeatedIngestionStoresOneSetOfRows) {
  // Another file of the same name in another folder: its rows are its own.
  const std::string other = "city,river\nLyon,Rhone\nTurin,Po\n";
  fs::create_directories(root_ / "docs" / "sub");
  std::ofstream(root_ / "docs" / "sub" / "table.csv") << other;
  start({{"QEL_MODEL_HUB_URL", hub_->base_url()}});
  // Ingestion never waits for the store to open: a command that does comes first.
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();
  struct Step {
    std::string file;
    std::optional<std::string> mode;
  };
  const Step steps[] = {{"table.csv", "hybrid"}, {"sub/table.csv", "text_only"}, {"table.csv", "text_only"},
                        {"./sub/../table.csv", std::nullopt}, {"sub/table.csv", "hybrid"}};
  for (const auto& step : steps) ASSERT_EQ(ingest(step.file, step.mode), Json()) << step.file << log();
  EXPECT_EQ(call("get_document_names"), Json::array({"table.csv"}));
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
  const VectorDB store = stored_documents();
  const std::string csv = kCsv;
  const size_t first = vector_db::split_markdown(csv, kChunkSize).size();
  const size_t second = vector_db::split_markdown(other, kChunkSize).size();
  EXPECT_EQ(vector_db::count_document_chunks(store, "table.csv").value(), first + second);
  // Each file's rows numbered from 0 once.
  std::vector<uint32_t> seqs, expected;
  std::string text;
  auto rows = vector_db::document_chunks(store, "table.csv");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  for (const auto& row : *rows) {
    seqs.push_back(row.seq);
    text += row.content;
  }
  for (size_t n : {first, second}) {
    for (uint32_t i = 0; i < n; ++i) expected.push_back(i);
  }
  std::sort(seqs.begin(), seqs.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seqs, expected);
  EXPECT_NE(text.find("Danube"), std::string::npos);
  EXPECT_NE(text.find("Rhone"), std::string::npos);
}

// The hub once answered a model file with other bytes (an error page where the tokenizer or the
// network should be): the ingestion that loads it fails naming the file, which is set aside; once
// the hub serves the file again, the next ingestion fetches that file alone and succeeds.
TEST_F(DocumentsProgram, AModelFileThatDoesNotParseIsSetAsideAndFetchedAgain) {
  const fs::path repo = root_ / "hub" / "nomic-ai" / "nomic-embed-text-v1.5";
  const fs::path snapshot = root_ / "data" / "cache" / "vector_db" / "models--nomic-ai--nomic-embed-text-v1.5" /
                            "snapshots" / "manual-http-download";
  for (const std::string file : {"tokenizer.json", "onnx/model_quantized.onnx"}) {
    SCOPED_TRACE(file);
    const std::string good = qel::testing::slurp(repo / file);
    std::ofstream(repo / file, std::ios::binary | std::ios::trunc) << "<html>Entry not found</html>";
    fs::remove_all(root_ / "data");
    start({{"QEL_MODEL_HUB_URL", hub_->base_url()}});
    const fs::path stored = snapshot / file;
    const Json failed = ingest("table.csv", "text_only");
    const std::string why = failed.value("rejected", Json::object()).value("error", "");
    EXPECT_EQ(why.rfind("Error inserting document: the text embedding model file " + stored.string() + " does not parse (", 0),
              0u)
        << failed;
    EXPECT_NE(why.find("it was set aside as " + stored.string() + ".invalid"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_EQ(qel::testing::slurp(stored.string() + ".invalid"), "<html>Entry not found</html>");

    std::ofstream(repo / file, std::ios::binary | std::ios::trunc) << good;
    const size_t asked = hub_->requests().size();
    ASSERT_EQ(ingest("table.csv", "text_only"), Json()) << log();
    std::vector<std::string> fetched;
    const auto requests = hub_->requests();
    for (size_t i = asked; i < requests.size(); ++i) {
      if (requests[i].method == "GET") fetched.push_back(requests[i].target);
    }
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_TRUE(fetched[0].ends_with(fs::path(file).filename().string())) << fetched[0];
    EXPECT_TRUE(qel::testing::slurp(stored) == good);
    EXPECT_EQ(program_->finish(), std::optional<int>(0));
  }
}

// Packages of a few hundred kilobytes whose XML builds records many times its size: each reader
// refuses once its document's records pass their budget (the converter for ingestion, the
// layout for OCR), naming the part, and the layout refuses a document whose pages would pass its
// limit before laying it out; every call answers, and the program's peak stays below 1 GiB (it
// reached 8 GB, or ended without an answer, before).
TEST_F(DocumentsProgram, DocumentsWhoseRecordsPassTheBudgetAreRefusedWithinAFixedPeak) {
  std::ofstream(root_ / "docs" / "make_docx.py") << R"(import sys, zipfile
kind, mib, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
size = int(mib * (1 << 20))
body, styles = '<w:p><w:r><w:t>A hostile document.</w:t></w:r></w:p>', ''
if kind == 'runs':
    unit = '<w:r><w:t>a</w:t></w:r>'
    body += '<w:p>' + unit * (size // len(unit)) + '</w:p>'
elif kind == 'cells':
    unit = '<w:tc><w:p/></w:tc>'
    body += '<w:tbl><w:tr>' + unit * (size // len(unit)) + '</w:tr></w:tbl>'
elif kind == 'paragraphs':
    body += '<w:p/>' * (size // 6)
else:
    styles = '<w:style w:styleId="s"></w:style>' * (size // 34)
rels = '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">%s</Relationships>'
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
    z.writestr('_rels/.rels', rels % ('<Relationship Id="rId1" Type="%sofficeDocument" Target="word/document.xml"/>' % R))
    z.writestr('word/_rels/document.xml.rels', rels % ('<Relationship Id="rId1" Type="%sstyles" Target="styles.xml"/>' % R))
    z.writestr('word/document.xml', '<w:document %s><w:body>%s</w:body></w:document>' % (W, body))
    z.writestr('word/styles.xml', '<w:styles %s>%s</w:styles>' % (W, styles))
)";
  struct Case {
    const char* kind;
    const char* mib;  // of XML
    const char* ingest_refusal;  // empty: read whole (its empty paragraphs give too little text)
    const char* ocr_refusal;
  };
  const std::string records = "the document's records would take more than 268435456 bytes (in part ";
  const std::string pages = "the document is too large to lay out: ";
  const Case cases[] = {
      {"runs", "450", "/word/document.xml)", "/word/document.xml)"},
      {"cells", "100", "/word/document.xml)", "/word/document.xml)"},
      {"styles", "100", "/word/styles.xml)", "/word/styles.xml)"},
      {"paragraphs", "5", "", "pages"},
  };
  start({{"QEL_MODEL_HUB_URL", hub_->base_url()}});
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const fs::path docx = root_ / "docs" / (std::string(c.kind) + ".docx");
    const std::string make = "/usr/bin/python3 '" + (root_ / "docs" / "make_docx.py").string() + "' " + c.kind + " " +
                             c.mib + " '" + docx.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_LT(fs::file_size(docx), 2u << 20);
    const Json ingested = ingest(docx.filename().string(), "text_only");
    if (*c.ingest_refusal) {
      EXPECT_EQ(ingested, (Json{{"rejected", {{"error", "Error inserting document: failed to convert DOCX " + docx.string() +
                                                            " to Markdown: I/O error: " + records + c.ingest_refusal}}}}));
    } else {
      EXPECT_EQ(ingested, (Json{{"rejected", {{"error", "Error inserting document: Markdown extraction produced too little "
                                                            "content for " + docx.string()}}}}));
    }
    const Json ocr = call("ocr_document", {{"request", {{"documentPath", docx.string()}}}});
    ASSERT_TRUE(ocr.contains("rejected")) << ocr;
    EXPECT_EQ(ocr["rejected"]["error_type"], "document_render_failed") << ocr;
    const std::string message = ocr["rejected"]["message"];
    const std::string wanted = std::string(c.ocr_refusal) == "pages" ? pages : records + c.ocr_refusal;
    EXPECT_NE(message.find(wanted), std::string::npos) << message;
  }
  const uint64_t peak = qel::testing::status_kib(program_->pid(), "VmHWM");
  ASSERT_NE(peak, 0u);
  EXPECT_LT(peak, 1024ull * 1024) << "kB";
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A short DOCX as python-docx writes it, whose words stand where they were lost once: in a table
// inside a table cell, in paragraphs of Word's List Bullet and List Number styles, in what a
// simple field shows, behind a HYPERLINK field and in a run holding one Latin-1 byte (once the
// whole document answered "too little content"). Every word reaches the stored chunks.
TEST_F(DocumentsProgram, ADocxKeepsTheWordsOfNestedTablesListStylesFieldsAndBadBytes) {
  std::ofstream(root_ / "docs" / "make_docx.py") << R"(import sys, zipfile, docx
from docx.oxml import parse_xml
from docx.oxml.ns import nsdecls
d = docx.Document()
d.add_paragraph("lantern oil", style="List Bullet")
d.add_paragraph("signal flags", style="List Number")
cell = d.add_table(rows=1, cols=1).cell(0, 0)
cell.add_table(rows=1, cols=2).cell(0, 1).text = "harbour pilot"
for x in ['<w:p %s><w:r><w:t xml:space="preserve">See </w:t></w:r><w:fldSimple w:instr=" REF _Ref1 \\h "><w:r><w:t>section fourteen</w:t></w:r></w:fldSimple></w:p>',
          '<w:p %s><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> HYPERLINK "https://example.org/" \\l "tide" </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>tide tables</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>']:
    d.element.body.insert(len(d.element.body) - 1, parse_xml(x % nsdecls("w")))
d.add_paragraph("ENCODEDMARK at the quay")
d.save(sys.argv[1] + ".tmp")
with zipfile.ZipFile(sys.argv[1] + ".tmp") as zin, zipfile.ZipFile(sys.argv[1], "w") as zout:
    for item in zin.infolist():
        data = zin.read(item.filename)
        if item.filename == "word/document.xml":
            data = data.replace(b"ENCODEDMARK", "Café".encode("latin-1"))
        zout.writestr(item, data)
)";
  const fs::path docx = root_ / "docs" / "short.docx";
  if (std::system(("/usr/bin/python3 '" + (root_ / "docs" / "make_docx.py").string() + "' '" + docx.string() + "'").c_str()) != 0)
    GTEST_SKIP() << "python-docx is not installed";
  start({{"QEL_MODEL_HUB_URL", hub_->base_url()}});
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();
  ASSERT_EQ(ingest("short.docx", "text_only"), Json()) << log();
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
  // Said in the log, as a warning naming the part.
  const std::string logged = program_->log_text();
  const size_t said = logged.find("/word/document.xml: 1 text(s) held bytes that are not UTF-8");
  ASSERT_NE(said, std::string::npos) << logged;
  const size_t line_feed = logged.rfind('\n', said);
  const size_t line = line_feed == std::string::npos ? 0 : line_feed + 1;
  EXPECT_NE(logged.substr(line, said - line).find("WARN"), std::string::npos) << logged;
  auto rows = vector_db::document_chunks(stored_documents(), "short.docx");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  std::string text;
  for (const auto& row : *rows) text += row.content + "\n";
  for (const char* words : {"- lantern oil", "1. signal flags", "harbour pilot", "See section fourteen",
                            "[tide tables](https://example.org/#tide)", "Caf\xEF\xBF\xBD at the quay"}) {
    EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
  }
}

// A business card whose text is all in text boxes (once refused as too little content), and a
// letter with text that looks like markup and a table longer than a chunk: the stored chunks
// hold the boxes' words, the text as written, and the table's rows whole, each chunk after the
// first of the table starting with its header row.
TEST_F(DocumentsProgram, TextBoxesMarkupLikeTextAndTableRowsReachTheChunksWhole) {
  std::ofstream(root_ / "docs" / "make_docx.py") << R"(import sys, docx
from docx.oxml import parse_xml
NS = ('xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
      'xmlns:v="urn:schemas-microsoft-com:vml"')
card = docx.Document()
for lines in (["Margaret Hollingsworth", "Senior Cartographer"], ["Harbour Street 14, Lowmoor"]):
    box = "".join(f"<w:p><w:r><w:t>{t}</w:t></w:r></w:p>" for t in lines)
    card.element.body.insert(0, parse_xml(f'<w:p {NS}><w:r><w:pict><v:shape><v:textbox><w:txbxContent>{box}'
                                          '</w:txbxContent></v:textbox></v:shape></w:pict></w:r></w:p>'))
card.save(sys.argv[1] + "/card.docx")
letter = docx.Document()
letter.add_paragraph("Dear <FirstName>, the moorings are listed below.")
letter.add_paragraph("* not a list item")
table = letter.add_table(rows=13, cols=2)
table.cell(0, 0).text, table.cell(0, 1).text = "Vessel", "Mooring"
for i in range(1, 13):
    table.cell(i, 0).text = f"fishing boat number {i}"
    table.cell(i, 1).text = f"pier {i} at the north quay"
letter.save(sys.argv[1] + "/letter.docx")
)";
  if (std::system(("/usr/bin/python3 '" + (root_ / "docs" / "make_docx.py").string() + "' '" + (root_ / "docs").string() +
                   "'").c_str()) != 0)
    GTEST_SKIP() << "python-docx is not installed";
  start({{"QEL_MODEL_HUB_URL", hub_->base_url()}});
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();
  constexpr uint32_t kTableChunk = 160;
  for (const char* name : {"card.docx", "letter.docx"}) {
    const Json args{{"docPath", (root_ / "docs" / name).string()}, {"maxChunkSize", kTableChunk}, {"mode", "text_only"}};
    ASSERT_EQ(call("ingest_document", args), Json()) << name << "\n" << log();
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
  auto card = vector_db::document_chunks(stored_documents(), "card.docx");
  ASSERT_TRUE(card.ok()) << card.error().message;
  std::string card_text;
  for (const auto& row : *card) card_text += row.content + "\n";
  for (const char* words : {"Margaret Hollingsworth", "Senior Cartographer", "Harbour Street 14, Lowmoor"})
    EXPECT_NE(card_text.find(words), std::string::npos) << words << "\n" << card_text;
  auto letter = vector_db::document_chunks(stored_documents(), "letter.docx");
  ASSERT_TRUE(letter.ok()) << letter.error().message;
  ASSERT_GT(letter->size(), 2u);
  const std::string header = "| Vessel | Mooring |\n| --- | --- |";
  size_t rows = 0;
  bool table_seen = false;
  for (const auto& row : *letter) {
    const std::string& chunk = row.content;
    EXPECT_LE(chunk.size(), kTableChunk) << chunk;
    bool has_rows = false;
    for (size_t at = 0; at < chunk.size();) {
      const size_t end = std::min(chunk.find('\n', at), chunk.size());
      const std::string_view line(chunk.data() + at, end - at);
      if (line.starts_with("| fishing boat")) {
        has_rows = true;
        ++rows;
        EXPECT_TRUE(line.ends_with(" at the north quay |")) << line;
      }
      at = end + 1;
    }
    if (has_rows && table_seen) {
      EXPECT_TRUE(chunk.starts_with(header + "\n| fishing boat")) << chunk;
    }
    table_seen = table_seen || has_rows;
  }
  EXPECT_EQ(rows, 12u);
  EXPECT_NE(letter->front().content.find("Dear \\<FirstName>, the moorings"), std::string::npos) << letter->front().content;
  EXPECT_NE(letter->front().content.find("\\* not a list item"), std::string::npos) << letter->front().content;
}

// A PDF of one page whose content is `content`, with Helvetica as /F1.
std::string one_page_pdf(const std::string& content) {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const size_t at : offsets) {
    const std::string n = std::to_string(at);
    pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return pdf;
}

// A PDF as LibreOffice exports text it has no font for (fallback glyphs, the characters given as
// their /ActualText) and Hebrew drawn from right to left: the stored chunks hold the characters
// in reading order, and a line that looks like a list item as text.
TEST_F(DocumentsProgram, APdfsActualTextAndRightToLeftWordsReachTheChunksInReadingOrder) {
  const std::string content =
      "BT /F1 12 Tf 72 700 Td (Welcome to the harbour town ) Tj /Span <</ActualText <FEFF6E2F53E3>>> BDC (XX) Tj EMC ET "
      "BT /F1 12 Tf 72 650 Td (Hebrew greeting ) Tj /Span <</ActualText <FEFF05DD>>> BDC (a) Tj EMC "
      "/Span <</ActualText <FEFF05D5>>> BDC (b) Tj EMC /Span <</ActualText <FEFF05DC>>> BDC (c) Tj EMC "
      "/Span <</ActualText <FEFF05E9>>> BDC (d) Tj EMC ET "
      "BT /F1 12 Tf 72 600 Td (* Fixed the <parser> crash) Tj ET";
  std::ofstream(root_ / "docs" / "harbour.pdf", std::ios::binary) << one_page_pdf(content);
  start({{"QEL_MODEL_HUB_URL", hub_->base_url()}});
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();
  ASSERT_EQ(ingest("harbour.pdf", "text_only"), Json()) << log();
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
  auto rows = vector_db::document_chunks(stored_documents(), "harbour.pdf");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  std::string text;
  for (const auto& row : *rows) text += row.content + "\n";
  for (const char* words : {"Welcome to the harbour town \xE6\xB8\xAF\xE5\x8F\xA3",
                            "Hebrew greeting \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\\* Fixed the \\<parser> crash"})
    EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
}

// One format's first ingestion: how its file is made below the documents folder (false when the
// tool is missing), the hybrid mode's stages, and a word its stored chunks must hold.
struct FirstIngestion {
  const char* file;
  bool (*make)(const fs::path& docs);
  std::vector<std::string> stages;
  const char* word;
};
void PrintTo(const FirstIngestion& row, std::ostream* out) { *out << row.file; }

bool make_html(const fs::path&) { return true; }  // written by the fixture
bool make_docx(const fs::path& docs) {
  const std::string command = "pandoc -o '" + (docs / "guide.docx").string() + "' '" + (docs / "guide.md").string() + "'";
  return std::system(command.c_str()) == 0;
}
bool make_pdf(const fs::path& docs) {
  const std::string command =
      "/usr/bin/python3 -c 'import sys\nfrom reportlab.pdfgen import canvas\nc = canvas.Canvas(sys.argv[1])\n"
      "c.drawString(72, 720, \"The harbour ferry sails at dawn.\")\nc.save()' '" +
      (docs / "ferry.pdf").string() + "'";
  return std::system(command.c_str()) == 0;
}

// The fast pass of DOCX and PDF is followed by the OCR pass in the background, whose pages the
// stand-in server reads as the dedicated OCR model (its files fetched from the hub).
const std::vector<std::string> kConvertedStages = {"queued_fast", "running_fast", "fast_ready", "queued_hq",
                                                   "running_hq",  "completed"};

class FirstIngestionOfFormat : public DocumentsProgram, public ::testing::WithParamInterface<FirstIngestion> {
 protected:
  void TearDown() override {
    const fs::path parent = root_.parent_path();  // the parameter's name makes a folder level
    DocumentsProgram::TearDown();
    std::error_code ec;
    fs::remove(parent, ec);
  }
};

TEST_P(FirstIngestionOfFormat, FetchesTheModelStoresOnceListsAndDeletes) {
  const FirstIngestion& row = GetParam();
  if (!row.make(root_ / "docs")) GTEST_SKIP() << "cannot make " << row.file;
  prepare_stand_in_model();
  start({{"QEL_MODEL_HUB_URL", hub_->base_url()}, {"QEL_OCR_MODEL_OWNER", testing::kOcrOwner}});
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();

  ASSERT_EQ(ingest(row.file), Json()) << log();
  program_->wait_for_events("document_ingestion_stage", row.stages.size(), 60s);
  EXPECT_EQ(stages(row.file), row.stages) << log();
  std::vector<Json> embedding;
  for (const auto& d : program_->events("download_state_changed")) {
    if (d["kind"] == "embeddingModel") embedding.push_back(d);
  }
  ASSERT_FALSE(embedding.empty());
  EXPECT_EQ(embedding.back()["status"], "completed");
  const auto downloads = program_->events("download_state_changed");

  ASSERT_EQ(ingest(row.file, "text_only"), Json()) << log();
  EXPECT_EQ(program_->events("download_state_changed").size(), downloads.size());
  EXPECT_EQ(call("get_document_names"), Json::array({row.file}));
  EXPECT_EQ(program_->finish(), std::optional<int>(0));

  // Stored once although ingested twice: seq runs 0.. without repeats, and the text is there.
  auto rows = vector_db::document_chunks(stored_documents(), row.file);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_FALSE(rows->empty());
  std::string text;
  for (uint32_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].seq, i);
    text += (*rows)[i].content + "\n";
  }
  EXPECT_NE(text.find(row.word), std::string::npos) << text;

  start({{"QEL_MODEL_HUB_URL", hub_->base_url()}});
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();
  EXPECT_EQ(call("delete_document", {{"docPath", (root_ / "docs" / row.file).string()}}), Json());
  EXPECT_EQ(call("get_document_names"), Json::array());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FirstIngestionOfFormat,
    ::testing::Values(FirstIngestion{"notes.html", make_html, {"queued_fast", "running_fast", "fast_ready", "completed"}, "night train"},
                      FirstIngestion{"guide.docx", make_docx, kConvertedStages, "converters to read back"},
                      FirstIngestion{"ferry.pdf", make_pdf, kConvertedStages, "harbour ferry"}),
    [](const ::testing::TestParamInfo<FirstIngestion>& info) {
      std::string name = info.param.file;
      return name.substr(name.rfind('.') + 1);
    });

}  // namespace
}  // namespace qel::app
