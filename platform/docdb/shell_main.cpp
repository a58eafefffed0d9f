// docdb-shell FOLDER: reads statements from standard input, one request per line, optionally
// followed by a tab and a JSON object of parameters, and prints the answer to each line as one
// JSON line: an array with {"status":"OK","result":...} or {"status":"ERR","result":"message"}
// per statement, or a single {"status":"ERR",...} object when the line cannot be run at all.
#include <iostream>
#include <string>

#include "platform/docdb/database.h"

using qel::docdb::Database;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: docdb-shell FOLDER\n";
    return 2;
  }
  auto db = Database::open(argv[1]);
  if (!db.ok()) {
    std::cerr << db.error().message << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::string text = line;
    qel::docdb::Params params;
    const size_t tab = line.find('\t');
    nlohmann::json out;
    if (tab != std::string::npos) {
      text = line.substr(0, tab);
      auto j = nlohmann::json::parse(line.substr(tab + 1), nullptr, false);
      if (!j.is_object()) {
        out = {{"status", "ERR"}, {"result", "The parameters after the tab must be a JSON object"}};
        std::cout << out.dump() << std::endl;
        continue;
      }
      auto converted = qel::docdb::from_json(j);
      if (!converted.ok()) {
        out = {{"status", "ERR"}, {"result", converted.error().message}};
        std::cout << out.dump() << std::endl;
        continue;
      }
      params = std::move(converted->as_object());
    }
    auto r = db->query(text, params);
    if (!r.ok()) {
      out = {{"status", "ERR"}, {"result", r.error().message}};
    } else {
      out = nlohmann::json::array();
      for (const auto& one : *r) {
        if (one.ok()) out.push_back({{"status", "OK"}, {"result", qel::docdb::to_json(*one)}});
        else out.push_back({{"status", "ERR"}, {"result", one.error().message}});
      }
    }
    std::cout << out.dump() << std::endl;
  }
  return 0;
}
