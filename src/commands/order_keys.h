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

// Files and folders of the application-data folder are named by their canonical paths: a file as
// a member of the listing of its folder's files (files_in), with every folder above it inside the
// application-data folder read, so that a purge of one of them (a write of that folder) waits for
// the calls on what it holds sent before it, and they for it.
std::string files_in(const std::filesystem::path& folder);
// http_download_command: writes each output file.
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
// set_model_command: the same and the switches of the built-in tools its agent is made with.
void model_choice_reads(const OrderArgs& args, OrderKeys& keys);
// check_model_downloaded: reads the same files of "download_entry".
void checked_model_files(const OrderArgs& args, OrderKeys& keys);
// get_model_library_state_command: reads the same files of each model's "downloadEntry", and the
// model registered under its "id".
void library_state_model_files(const OrderArgs& args, OrderKeys& keys);
// sync_downloadable_models: reads the connected dashboard for dashboard artifacts; makes a new
// download session and writes the output files of its models' downloads, unless it would reuse a
// session; the session keeps the files for as long as it writes (rt::keep_turns).
void session_outputs(const OrderArgs& args, OrderKeys& keys);
// resume_download, retry_download: the same for the files the session fetches again.
void restarted_session_outputs(const OrderArgs& args, OrderKeys& keys);
// get_and_sync_dashboard: reads the dashboard, installs or removes the extensions it hands out
// (the installed set, and any one extension) and writes the stored synced rows.
void dashboard_sync(const OrderArgs& args, OrderKeys& keys);
// extension_invoke: the extension it names and what its bridge command's row names.
void extension_bridge(const OrderArgs& args, OrderKeys& keys);
// uninstall_extension: writes the installed set (its rescan writes every extension's entry).
void extension_removed(const OrderArgs& args, OrderKeys& keys);
// refresh_extensions, install_dashboard_extension, get_available_resources: the rescan of the
// installed set writes every extension's entry.
void installed_set_rescan(const OrderArgs& args, OrderKeys& keys);
// get_cross_dashboard_workspaces: reads the stored synced rows and the listing of the logins.
void cross_dashboard_reads(const OrderArgs& args, OrderKeys& keys);
// install_developer_extension_from_path: writes the installed set (every extension's entry) and
// reads the files of the folder "source_path".
void developer_install(const OrderArgs& args, OrderKeys& keys);
// The file a parameter names (by its canonical path, inside the application-data folder or not),
// read: read_file_bytes, read_file_as_base64, the uploads from a path ("file_path"),
// extract_n_ctx_train_from_gguf_command ("model_path"), ingest_document ("doc_path").
void file_path_read(const OrderArgs& args, OrderKeys& keys);
void model_path_read(const OrderArgs& args, OrderKeys& keys);
void doc_path_read(const OrderArgs& args, OrderKeys& keys);
// ocr_document: reads the document of the request's "documentPath".
void ocr_document_read(const OrderArgs& args, OrderKeys& keys);
// validate_extension: reads the files of the folder of "path" (an installed extension's folder
// is that extension).
void extension_folder_read(const OrderArgs& args, OrderKeys& keys);
// export_feedback_json: writes the file of "output_path".
void feedback_output_written(const OrderArgs& args, OrderKeys& keys);
// create_summarized_subthread: reads the model it summarizes with and the parent thread, and makes
// a new thread.
void summarized_subthread(const OrderArgs& args, OrderKeys& keys);

}  // namespace qel::commands::order_keys
