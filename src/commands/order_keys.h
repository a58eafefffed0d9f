// The stored identities of the things the table's rows name (CallOrder), each taken by the
// function the command's handler finds the thing with, so that every form of one id names one
// thing: "thread:X", " X" and "X" are thread X; an address in its parsed form; a folder or file
// of the application-data folder by its canonical path; a document by the file name its rows are
// stored under.
#pragma once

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

// http_download_command: each output file by its canonical path, and the download folder with
// every folder above it inside the application-data folder, read (shared with other downloads;
// a purge of one of them waits for the downloads sent before it, and they for it).
void http_download_outputs(const OrderArgs& args, OrderKeys& keys);
// get_and_sync_dashboard: reads the dashboard and installs or removes the extensions it hands out
// (the installed set, and any one extension).
void dashboard_sync(const OrderArgs& args, OrderKeys& keys);
// extension_invoke: the extension it names and what its bridge command's row names.
void extension_bridge(const OrderArgs& args, OrderKeys& keys);
// uninstall_extension: writes the installed set and the extension of "extension_id".
void extension_removed(const OrderArgs& args, OrderKeys& keys);
// install_developer_extension_from_path: writes the installed set and the extension whose id the
// manifest in "source_path" holds (any extension when that cannot be read).
void developer_install(const OrderArgs& args, OrderKeys& keys);
// create_summarized_subthread: reads the parent thread and makes a new thread.
void summarized_subthread(const OrderArgs& args, OrderKeys& keys);

}  // namespace qel::commands::order_keys
