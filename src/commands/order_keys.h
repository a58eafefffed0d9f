// The stored identities of the things the table's rows name (CallOrder), each taken by the
// function the command's handler finds the thing with, so that every form of one id names one
// thing: "thread:X", " X" and "X" are thread X; an address in its parsed form; a folder or file
// of the application-data folder by its canonical path; a document by the file name its rows are
// stored under.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "src/commands/command.h"

namespace qel::commands::order_keys {

// A thread id text as the thread commands read it: "thread:{key}".
std::optional<std::string> thread(const OrderArgs& args, const Json& sent);
// An address text in its parsed form.
std::optional<std::string> address(const OrderArgs& args, const Json& sent);
// A document path as its rows are stored: the path's file name.
std::optional<std::string> document(const OrderArgs& args, const Json& sent);
// A folder of the application-data folder by its canonical path (purge_persist_folder).
std::optional<std::string> data_folder(const OrderArgs& args, const Json& sent);
// purge_persist_folder: the same folder as it is reached once a link in its way inside the
// application-data folder is gone (a removal sent before may take one away), written.
void purged_folder(const OrderArgs& args, OrderKeys& keys);

// Files and folders of the application-data folder are named by their canonical paths (and by the
// paths they reach once the links in their way inside that folder are gone, which a call sent
// before may remove): a file as
// a member of the listing of its folder's files (files_in), with every folder above it inside the
// application-data folder read, so that a purge of one of them (a write of that folder) waits for
// the calls on what it holds sent before it, and they for it.
std::string files_in(const std::filesystem::path& folder);
// http_download_command: writes each output file (not the download of its name: a stop_download
// reaches its transfers while it runs).
void http_download_outputs(const OrderArgs& args, OrderKeys& keys);
// list_local_models: reads the listing of the files of "persist_folder".
void local_models_listing(const OrderArgs& args, OrderKeys& keys);
// get_models_folder_path: reads the models folder.
void models_folder_path(const OrderArgs& args, OrderKeys& keys);
// prepare_local_gguf_model: reads the file of "file_path"; with "move_to_models_folder" writes it
// (it goes) and the listing of the models folder's files (a new one comes under a free name).
void local_model_import(const OrderArgs& args, OrderKeys& keys);
// set_model_command: reads the model's files (and its projector's) until the load has them open.
void model_files(const OrderArgs& args, OrderKeys& keys);
// set_model_command: those files and the builtin tools' switches, which the backend it registers
// is made with.
void model_load(const OrderArgs& args, OrderKeys& keys);
// check_model_downloaded: reads the same files of "download_entry".
void checked_model_files(const OrderArgs& args, OrderKeys& keys);
// get_model_library_state_command: reads the same files of each model's "downloadEntry", and the
// model registered under its "id".
void library_state_model_files(const OrderArgs& args, OrderKeys& keys);
// sync_downloadable_models: reads the connected dashboard (its artifacts' links), makes a download
// session, and writes the output files of its models' downloads and the downloads of their names
// (named for its session before the answer, so a stop_download sent after it finds the session),
// unless it would reuse a session; the session keeps the files for as long as it writes
// (rt::keep_turns), not the names (a stop sent after the answer runs at once).
void session_outputs(const OrderArgs& args, OrderKeys& keys);
// resume_download, retry_download: the same for the files the session fetches again.
void restarted_session_outputs(const OrderArgs& args, OrderKeys& keys);
// get_and_sync_dashboard, get_available_resources: writes the dashboard (its calls take the
// client's lock to write), installs or removes the extensions it hands out (the installed set, as
// the listing of every extension's entry) and writes the stored synced rows.
void dashboard_sync(const OrderArgs& args, OrderKeys& keys);
// extension_invoke: the extension it names and what its bridge command's row names.
void extension_bridge(const OrderArgs& args, OrderKeys& keys);
// uninstall_extension: writes the extension of "extension_id" and every extension's entry (its
// rescan of the installed set, extensions_rescanned).
void extension_removed(const OrderArgs& args, OrderKeys& keys);
// install_developer_extension_from_path: reads the folder of "source_path" and the listing of its
// files, and writes every extension's entry (the installed set's rescan, the new one among them).
void developer_install(const OrderArgs& args, OrderKeys& keys);
// create_summarized_subthread: reads the parent thread and the model of "model_id" (its summary's
// backend), and makes a new thread.
void summarized_subthread(const OrderArgs& args, OrderKeys& keys);

// A file named from outside, read: read_file_bytes, read_file_as_base64 and the dashboard uploads
// ("file_path"), extract_n_ctx_train_from_gguf_command ("model_path"), ingest_document
// ("doc_path"). A move of it or a purge of a folder above it sent before is seen.
void read_file(const OrderArgs& args, OrderKeys& keys);
void read_model_file(const OrderArgs& args, OrderKeys& keys);
// The file named by doc_path, read, and the embedding model that embeds it.
void read_document_file(const OrderArgs& args, OrderKeys& keys);
// The embedding model's files (app::kEmbeddingModelThing), read.
void embedding_model_read(const OrderArgs& args, OrderKeys& keys);
// validate_extension: reads the folder of "path" and the listing of its files (an installed
// extension's folder is that extension).
void read_extension_folder(const OrderArgs& args, OrderKeys& keys);
// export_feedback_json: reads the dashboard and writes the file of "output_path".
void feedback_export(const OrderArgs& args, OrderKeys& keys);
// install_dashboard_extension, refresh_extensions: the installed set as the listing of every
// extension's entry, written (each ends with a rescan of the extensions folder, which replaces
// every entry).
void extensions_rescanned(const OrderArgs& args, OrderKeys& keys);
// stream_chat_command: writes the conversation streamed last, which it records first when its
// thread has an id (its turn on it ends there, rt::in_line), and reads the documents of its thread's "files" and of its dataset
// snapshot ("extra_options"), whose chunks it counts and searches (until it has them).
void chat_documents(const OrderArgs& args, OrderKeys& keys);
// ocr_document: reads the document of the request's "documentPath" and the OCR model's two files,
// which it writes when they are not both in place yet (its download fetches them).
void ocr_files(const OrderArgs& args, OrderKeys& keys);
// get_cross_dashboard_workspaces: reads the stored synchronised state and the dashboard logins.
void cross_dashboard_rows(const OrderArgs& args, OrderKeys& keys);

}  // namespace qel::commands::order_keys
