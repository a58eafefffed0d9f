// The replaceable services of the program: parts of the system that others reach only through an
// interface, so that a test can put another implementation in their place.
//
//   auto services = std::make_shared<services::Registry>();   // every slot on its default
//   services->download_manager = std::make_shared<RecordingDownloads>();
//   app.manage(services);
//
// Rules: the assembly registers one Registry with the shell before it runs; nothing else holds a
// service of its own. Every slot starts on the system's own implementation. Commands reach the
// registry through their call (`registry_of(call.app())`), the start-up gets its slot handed in by
// the assembly, a model backend gets the built-in tools when it is made. A shell without a
// registry (a test that assembles its own) is served by the defaults.
#pragma once

#include <memory>

#include "platform/shell/call.h"

namespace qel::model_engine::rig_tools {
class BuiltinToolSource;
}
namespace qel::vector_db {
class TextEmbedder;
}
namespace qel::document_ocr {
class DocumentOcr;
}
namespace qel::download_manager {
class DownloadServices;
}
namespace qel::app::startup {
class Services;
}
namespace qel::extensions::commands {
class DashboardSyncActions;
}

namespace qel::services {

struct Registry {
  // Every slot on its default.
  Registry();

  // The built-in tools of each agent a model backend builds.
  std::shared_ptr<const model_engine::rig_tools::BuiltinToolSource> builtin_tools;
  // Query embedding for the document search of a chat turn (the local model of the store).
  std::shared_ptr<const vector_db::TextEmbedder> text_embedding;
  // OCR of whole documents for ingestion.
  std::shared_ptr<const document_ocr::DocumentOcr> document_ocr;
  // Tracked downloads and their sessions.
  std::shared_ptr<download_manager::DownloadServices> download_manager;
  // The extension server and scan, the local artifact storage and the local dashboard that the
  // setup hook starts and seeds.
  std::shared_ptr<app::startup::Services> startup;
  // The installs and uninstalls of the dashboard synchronisation (the extension operations).
  std::shared_ptr<const extensions::commands::DashboardSyncActions> dashboard_extensions;
};

// The registry registered with the application, else the defaults.
std::shared_ptr<const Registry> registry_of(const shell::AppHandle& app);

}  // namespace qel::services
